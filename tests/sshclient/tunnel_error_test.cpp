/*
 * Tests sshTunnelError, which turns the relay's reason text into advice about the typed device. It
 * tries the offline, access-denied and not-found checks in that order, then falls back to "tunnel
 * error: " plus the text.
 */
#include "sshclient/tunnel_error.h"

#include <gtest/gtest.h>

namespace vonra::sshclient {
namespace {

TEST(SSHTunnelError, RelayReasonChoosesTheAdviceFirstHitFirst) {
  const std::string offline =
      "device \"gx10\" is not online\n\nRun on the target machine:\n  vonra up";
  const std::string not_found =
      "device \"gx10\" not found \u2014 verify the device slug with: vonra devices";
  const std::string advice = "\n\nCheck device enrollment status in the dashboard.";
  struct Case {
    std::string text;
    std::string message;
  };
  // Traced: "vonra up: device not found" hits the offline check first, and "access denied, device
  // not found" hits access denied before not found. "Not Found" matches nothing because case
  // counts.
  const std::vector<Case> cases = {
      {"device is not online \u2014 run vonra up on it", offline},
      {"target not online", offline},
      {"start vonra up there", offline},
      {"vonra up: device not found", offline},  // offline outranks not found
      {"access denied: not in the same org",
       "SSH access denied: access denied: not in the same org" + advice},
      {"not in the same org", "SSH access denied: not in the same org" + advice},
      {"device not approved yet", "SSH access denied: device not approved yet" + advice},
      {"access denied, device not found",
       "SSH access denied: access denied, device not found" + advice},
      {"device ID not found", not_found},
      {"device not found", not_found},
      {"Not Found", "tunnel error: Not Found"},  // the words are matched exactly
      {"relay overloaded", "tunnel error: relay overloaded"},
      {"", "tunnel error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sshTunnelError("gx10", c.text).Message(), c.message);
  }
}

TEST(SSHTunnelError, DeviceIsQuotedAsTyped) {
  // The device appears in quotes with its quote marks and tab escaped; an empty device gives "".
  EXPECT_EQ(sshTunnelError("my \"box\"\t", "not online").Message(),
            "device \"my \\\"box\\\"\\t\" is not online\n\nRun on the target machine:\n  vonra up");
  EXPECT_EQ(sshTunnelError("", "not found").Message(),
            "device \"\" not found \u2014 verify the device slug with: vonra devices");
}

}  // namespace
}  // namespace vonra::sshclient
