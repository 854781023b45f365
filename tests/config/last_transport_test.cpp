// The transport remembered per relay address: what the probe starts from
// next time. A damaged or foreign file is only a missing hint.
#include "config/last_transport.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>

#include "support/temp_home.h"

namespace vonra::config {
namespace {

namespace fs = std::filesystem;

fs::path file(const support::TempHome& home) {
  return home.Home() / ".vonra" / "transports.json";
}

TEST(LastTransport, RemembersPerRelayAddressInAnOwnerOnlyFile) {
  support::TempHome home;
  EXPECT_EQ(LastTransport("relay.example:7443"), "");

  ASSERT_TRUE(RememberTransport("relay.example:7443", "wss"));
  ASSERT_TRUE(RememberTransport("other.example:7443", "quic"));
  EXPECT_EQ(LastTransport("relay.example:7443"), "wss");
  EXPECT_EQ(LastTransport("other.example:7443"), "quic");
  EXPECT_EQ(LastTransport("relay.example:7444"), "");

  ASSERT_TRUE(RememberTransport("relay.example:7443", "quic"));
  EXPECT_EQ(LastTransport("relay.example:7443"), "quic");

#ifndef _WIN32  // Windows: the file lives in the user's own profile
  struct stat st {};
  ASSERT_EQ(::stat(file(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
}

TEST(LastTransport, KeepsOnlyTheMostRecentRelays) {
  support::TempHome home;
  for (std::size_t i = 0; i <= kRememberedRelays; ++i) {
    ASSERT_TRUE(RememberTransport("relay" + std::to_string(i) + ":7443", "wss"));
  }
  EXPECT_EQ(LastTransport("relay0:7443"), "");  // the oldest went
  EXPECT_EQ(LastTransport("relay1:7443"), "wss");
  EXPECT_EQ(LastTransport("relay" + std::to_string(kRememberedRelays) + ":7443"), "wss");
}

TEST(LastTransport, UnreadableFilesAreNoHint) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"not JSON", "{\"relays\": ["},
      {"wrong shape", "{\"relays\": {\"relay\": \"r:7443\"}}"},
      {"unknown word",
       "{\"relays\": [{\"relay\": \"r:7443\", \"transport\": \"carrier-pigeon\"}]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempHome home;
    fs::create_directories(file(home).parent_path());
    std::ofstream(file(home)) << c.text;
    EXPECT_EQ(LastTransport("r:7443"), "");
    // Writing replaces the damaged file.
    ASSERT_TRUE(RememberTransport("r:7443", "wss"));
    EXPECT_EQ(LastTransport("r:7443"), "wss");
  }
}

}  // namespace
}  // namespace vonra::config
