#include "cli/limits.h"

#include <charconv>

#include "base/env.h"
#include "base/text.h"

namespace vonra::cli {

Result<std::chrono::milliseconds> millisFromEnv(const std::string& variable,
                                                std::chrono::milliseconds fallback) {
  const std::string text = Getenv(variable).value_or("");
  if (text.empty()) return fallback;
  constexpr long long kDay = 24LL * 60 * 60 * 1000;
  long long value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > kDay) {
    return Fail(Errorf("{}: {} is not a number of milliseconds", variable, Quote(text)));
  }
  return std::chrono::milliseconds(value);
}

}  // namespace vonra::cli
