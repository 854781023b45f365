// Finding the local AI services that really run on this machine: the known
// ports (plus the VONRA_SERVICES additions) are probed one after the other,
// first with a TCP connection, then, for a service with an identity, with an
// HTTP request whose answer must carry that service's marker.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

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

// How a known service is told apart from any other program on its port: a
// GET of `path` answers 2xx and its body's first bytes contain `marker`.
struct identity {
  std::string path;
  std::string marker;
};

// Service name -> identity. "workspace", and names only VONRA_SERVICES gives,
// have none: an open port is enough for them.
extern const std::map<std::string, identity, std::less<>> identities;

// ServicePorts as a list, by name in byte order.
std::vector<Service> KnownPorts();

// The entries of VONRA_SERVICES ("name:port,name:port"), read anew on every
// call, in the order written; malformed pieces are skipped silently.
std::vector<Service> overrides();

// KnownPorts with the overrides applied: a known name takes the new port in
// place, a new name is appended.
std::vector<Service> targets();

// Whether a TCP connection to the port succeeds on 127.0.0.1, or else on
// ::1, within 300 ms for each.
bool listening(int port);

// Whether GET http://127.0.0.1:<port><path> answers 2xx within 2 s and the
// first 8,192 bytes of its body contain `marker`.
bool answersAs(int port, std::string_view path, std::string_view marker);

// The targets that pass the probes, in target order; empty when none does.
// Stateless: any number of scans may run at once.
std::vector<Service> Scan();

// The names of `services`, in order.
std::vector<std::string> Names(const std::vector<Service>& services);

}  // namespace vonra::services
