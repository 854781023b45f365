#include "base/env.h"

namespace vonra {

std::string envOrDefault(const std::string& name, std::string fallback) {
  std::optional<std::string> value = Getenv(name);
  if (!value || value->empty()) return fallback;
  return *value;
}

}  // namespace vonra
