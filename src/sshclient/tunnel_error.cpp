#include "sshclient/tunnel_error.h"

#include <initializer_list>

#include "base/text.h"

namespace vonra::sshclient {
namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Error sshTunnelError(std::string_view argument, std::string_view text) {
  // The relay's wording is matched loosely and in this order: a reason that
  // mentions both "vonra up" and "not found" is about an offline device.
  if (containsAny(text, {"not online", "vonra up"})) {
    return Errorf("device {} is not online\n\nRun on the target machine:\n  vonra up",
                  Quote(argument));
  }
  if (containsAny(text, {"access denied", "not in the same org", "not approved"})) {
    return Errorf("SSH access denied: {}\n\nCheck device enrollment status in the dashboard.",
                  text);
  }
  if (containsAny(text, {"not found"})) {
    return Errorf("device {} not found \u2014 verify the device slug with: vonra devices",
                  Quote(argument));
  }
  return Errorf("tunnel error: {}", text);
}

}  // namespace vonra::sshclient
