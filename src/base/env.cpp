#include "base/env.h"

#include <cstdlib>

namespace vonra {

std::optional<std::string> Getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string envOrDefault(const std::string& name, std::string fallback) {
  std::optional<std::string> value = Getenv(name);
  if (!value || value->empty()) return fallback;
  return *value;
}

}  // namespace vonra
