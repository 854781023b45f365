// Finding the local AI services that really run on this machine: the known
// ports (plus the additions the programs take from VONRA_SERVICES) are probed
// one after the other, first with a TCP connection, then, for a service with
// an identity, with an HTTP request whose answer must carry that service's
// marker.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace vonra::services {

// One service found on this machine.
struct Service {
  std::string Name;
  int Port = 0;

  bool operator==(const Service&) const = default;

  static constexpr auto JsonFields() {
    return json::Record<Service>("scanner.Service", json::Field("name", &Service::Name),
                                 json::Field("port", &Service::Port));
  }
};

// What a scan looks at beyond the known ports.
struct ScanOptions {
  // Services added or moved, in the order given: a known name takes the new
  // port in place, a new name is appended. Names match exactly.
  std::vector<Service> overrides;
};

// ServicePorts as a list, by name in byte order.
std::vector<Service> KnownPorts();

// The entries of a "name:port,name:port" list (VONRA_SERVICES's form), in
// the order written. Blanks around names, ports and pieces are ignored; a
// piece without a name or a port from 1 to 65535 is skipped silently.
std::vector<Service> ParseOverrides(std::string_view text);

// The targets that pass the probes, in target order; empty when none does.
// Stateless: any number of scans may run at once.
std::vector<Service> Scan(const ScanOptions& options);

// For a closer look at each target than Scan takes (`vonra doctor`): the
// targets of a scan in order (KnownPorts with the overrides applied), whether
// a port accepts a TCP connection on loopback as the scan judges it, and the
// identity probe of a service name (the path to GET, the marker its answer
// must carry), if it has one.
std::vector<Service> Targets(const ScanOptions& options);
bool PortOpen(int port);
struct IdentityProbe {
  std::string path;
  std::string marker;
};
std::optional<IdentityProbe> IdentityOf(std::string_view name);

// The names of `services`, in order.
std::vector<std::string> Names(const std::vector<Service>& services);

}  // namespace vonra::services
