// DPAPI for the current user. A blob that another Windows user or machine
// sealed must not open here: scripts/test-windows.sh seals one in a second
// Wine prefix (VONRA_TEST_DPAPI_SEAL_TO names the file to write) and hands
// it to this run (VONRA_TEST_FOREIGN_DPAPI_BLOB).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/env.h"
#include "platform/data_protection.h"
#include "support/file_text.h"

namespace vonra::platform {
namespace {

using ::testing::StartsWith;

// Wine's DPAPI seals with one key built into Wine, the same in every prefix
// and for every user, so nothing sealed under Wine is bound to a user or a
// machine.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(DataProtection, DamagedBlobsDoNotOpen) {
  auto blob = Protect(std::string(100, 's'));
  ASSERT_TRUE(blob) << blob.error().Message();
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = *blob;
  flipped[flipped.size() - 30] ^= 0x01;  // inside the cipher text
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not a blob", "definitely not DPAPI output"},
      {"cut short", blob->substr(0, blob->size() / 2)},
      {"one bit flipped", flipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = Unprotect(c.bytes);
    ASSERT_FALSE(back);
    EXPECT_THAT(back.error().Message(), StartsWith("CryptUnprotectData: "));
  }
}

// Run by scripts/test-windows.sh in a second Wine prefix: seals a blob there.
TEST(DataProtection, SealForAnotherMachine) {
  auto out = Getenv("VONRA_TEST_DPAPI_SEAL_TO");
  if (!out) GTEST_SKIP() << "VONRA_TEST_DPAPI_SEAL_TO names where to write a blob";
  auto blob = Protect("sealed in another prefix");
  ASSERT_TRUE(blob) << blob.error().Message();
  std::ofstream(*out, std::ios::binary) << *blob;
}

TEST(DataProtection, ABlobSealedByAnotherMachineDoesNotOpen) {
  auto path = Getenv("VONRA_TEST_FOREIGN_DPAPI_BLOB");
  if (!path) GTEST_SKIP() << "VONRA_TEST_FOREIGN_DPAPI_BLOB names a blob sealed elsewhere";
  const std::string blob = support::ReadText(*path);
  ASSERT_FALSE(blob.empty()) << *path;
  if (underWine()) {
    GTEST_SKIP() << "Wine's DPAPI uses one built-in key for every prefix and user; only a real "
                    "Windows machine can refuse another machine's blob";
  }
  auto back = Unprotect(blob);
  EXPECT_FALSE(back) << "opened: " << *back;
}

}  // namespace
}  // namespace vonra::platform
