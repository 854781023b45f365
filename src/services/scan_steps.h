// The steps of a scan, private to this folder and its tests: the identities
// of the known services, the targets with their overrides, and the two
// probes. Others use Scan (scanner.h).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "services/scanner.h"

namespace vonra::services {

// How a known service is told apart from any other program on its port: a
// GET of `path` answers 2xx and its body's first bytes contain `marker`.
struct Identity {
  std::string path;
  std::string marker;
};

// Service name -> identity. "workspace", and names only the overrides give,
// have none: an open port is enough for them.
extern const std::map<std::string, Identity, std::less<>> identities;

// KnownPorts with the overrides applied: a known name takes the new port in
// place, a new name is appended.
std::vector<Service> targets(const ScanOptions& options);

// Whether a TCP connection to the port succeeds on 127.0.0.1, or else on
// ::1, within 300 ms for each.
bool listening(int port);

// Whether GET http://127.0.0.1:<port><path> answers 2xx within 2 s and the
// first 8,192 bytes of its body contain `marker`.
bool answersAs(int port, std::string_view path, std::string_view marker);

}  // namespace vonra::services
