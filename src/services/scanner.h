// Finding the local AI services that really run on this machine: the known
// ports (plus the VONRA_SERVICES additions) are probed one after the other,
// first with a TCP connection, then, for a service with an identity, with an
// HTTP request whose answer must carry that service's marker.
#pragma once

#include <map>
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

// ServicePorts as a list, by name in byte order.
std::vector<Service> KnownPorts();

// The targets that pass the probes, in target order; empty when none does.
// Stateless: any number of scans may run at once.
std::vector<Service> Scan();

// The names of `services`, in order.
std::vector<std::string> Names(const std::vector<Service>& services);

}  // namespace vonra::services
