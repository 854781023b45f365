// The built-in table of the local AI services the agent knows by name, with
// the TCP port each one listens on by default. The scanner probes these ports
// and the HTTP proxy maps a service name to its port through this table.
// Fixed at start-up; never changed afterwards.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vonra::services {

// Service name -> default TCP port on this machine, in byte order of the name.
extern const std::map<std::string, int, std::less<>> ServicePorts;

// The default port of the service called `name` (exact, case-sensitive), if it
// is one of ServicePorts.
std::optional<int> PortOf(std::string_view name);

}  // namespace vonra::services
