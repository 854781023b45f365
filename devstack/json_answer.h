// The JSON answers of the devstack's HTTPS services (control plane and relay
// controls): a record with its status, or {"error": message}.
#pragma once

#include <string>

#include "https_server.h"
#include "json/json.h"
#include "records.h"

namespace vonra::devstack {

template <typename T>
HttpResponse JsonAnswer(int status, const T& record) {
  auto text = json::Marshal(record);
  if (!text) return {500, "application/json", R"({"error":"cannot encode the answer"})"};
  return {status, "application/json", *text};
}

inline HttpResponse ErrorJsonAnswer(int status, const std::string& message) {
  return JsonAnswer(status, wire::ErrorAnswer{message});
}

}  // namespace vonra::devstack
