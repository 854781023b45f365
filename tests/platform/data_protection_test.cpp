// What data protection promises on every platform (DPAPI on Windows, the
// per-user key on Linux): any bytes come back as they went in, never in the
// clear, and sealing twice gives two different blobs.
#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_home.h"

namespace vonra::platform {
namespace {

class DataProtectionAnywhere : public ::testing::Test {
 protected:
  support::TempHome home_;  // the Linux key is made in it
};

TEST_F(DataProtectionAnywhere, RoundTripsAnyBytes) {
  struct Case {
    const char* name;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"text", R"({"deviceId":"d","certPem":"LS0t"})"},
      {"binary with NULs", std::string("\0\x01\xff\0abc", 7)},
      {"large", std::string(1 << 20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = Protect(c.data);
    ASSERT_TRUE(blob) << blob.error().Message();
    if (!c.data.empty()) {
      EXPECT_EQ(blob->find(c.data), std::string::npos) << "the data must not show in the clear";
    }
    auto back = Unprotect(*blob);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.data);
  }
}

TEST_F(DataProtectionAnywhere, SealsTheSameDataDifferentlyEachTime) {
  auto a = Protect("secret");
  auto b = Protect("secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vonra::platform
