// Reading the environment (UTF-8 text on every platform).
#pragma once

#include <optional>
#include <string>

namespace vonra {

// The variable's value when it is set (possibly empty).
std::optional<std::string> Getenv(const std::string& name);

// The variable's value when it is set and not empty, otherwise `fallback`.
// The environment defaults of command options work this way.
std::string envOrDefault(const std::string& name, std::string fallback);

}  // namespace vonra
