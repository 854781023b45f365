// Data protection with a real Secret Service: gnome-keyring-daemon on a
// private session bus. The bus is "there" for the code under test while
// DBUS_SESSION_BUS_ADDRESS names it, and gone while it is unset (TempHome
// points XDG_RUNTIME_DIR at an empty folder, so no other bus is found).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "platform/data_protection.h"
#include "platform/secret_service.h"
#include "support/keyring.h"
#include "support/session_bus.h"
#include "support/temp_home.h"

namespace vonra::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.Address().empty()) << bus_.Error();
    ASSERT_TRUE(keyring_.Ok()) << keyring_.Error();
    Reach(true);
  }

  // Makes the Secret Service reachable, or not, for the code under test.
  void Reach(bool reachable) {
    if (reachable) {
      home_.Set("DBUS_SESSION_BUS_ADDRESS", bus_.Address());
    } else {
      home_.Unset("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  fs::path keyFile() const { return home_.ConfigHome() / "vonraio" / "protect.key"; }
  std::string fileWords() const { return std::string(kKeyInFile) + " " + keyFile().string(); }

  // Seals `data`, checking that it worked, and says where the key went.
  std::string protect(std::string_view data, std::string& blob) {
    std::string place;
    auto sealed = Protect(data, &place);
    EXPECT_TRUE(sealed) << sealed.error().Message();
    blob = sealed.value_or("");
    return place;
  }

  support::TempHome home_;
  support::PrivateBus bus_{home_.Root() / "bus"};
  support::Keyring keyring_{bus_.Address(), home_.Root() / "keyring"};
};

TEST_F(SecretService, KeepsTheKeyThereAndNoFile) {
  std::string blob;
  EXPECT_EQ(protect("secret", blob), kKeyInSecretService);
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_EQ(keyring_.VonraItems(), 1);

  auto opened = Unprotect(blob);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "secret");
  // A second seal uses the same key: one item, and the first blob opens.
  std::string second;
  EXPECT_EQ(protect("more", second), kKeyInSecretService);
  EXPECT_EQ(keyring_.VonraItems(), 1);
  EXPECT_TRUE(Unprotect(blob));
}

TEST_F(SecretService, WithoutOneTheKeyIsAFile) {
  Reach(false);
  std::string blob;
  EXPECT_EQ(protect("secret", blob), fileWords());
  EXPECT_TRUE(fs::exists(keyFile()));
  EXPECT_EQ(keyring_.VonraItems(), 0);
  EXPECT_TRUE(Unprotect(blob));
}

// An enrollment made where no Secret Service answered moves its key there
// at the first load that finds one, and stays usable all the way.
TEST_F(SecretService, MovesAKeyFileInWhenOneAnswers) {
  Reach(false);
  std::string blob;
  ASSERT_EQ(protect("secret", blob), fileWords());

  Reach(true);
  // A caller that must change nothing (the doctor) opens it where it is.
  auto peeked = Unprotect(blob, {.move_key_file = false});
  ASSERT_TRUE(peeked) << peeked.error().Message();
  EXPECT_TRUE(fs::exists(keyFile()));
  EXPECT_EQ(keyring_.VonraItems(), 0);

  auto opened = Unprotect(blob);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "secret");
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_EQ(keyring_.VonraItems(), 1);
  opened = Unprotect(blob);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "secret");
}

// A key in the Secret Service never moves back: while it cannot be reached
// the data stays sealed, and nothing is lost once it answers again.
TEST_F(SecretService, AKeyThereStaysThereWhileItIsAway) {
  std::string blob;
  ASSERT_EQ(protect("secret", blob), kKeyInSecretService);
  Reach(false);
  EXPECT_FALSE(Unprotect(blob));
  EXPECT_FALSE(fs::exists(keyFile())) << "no key is made to open data";
  Reach(true);
  EXPECT_TRUE(Unprotect(blob));
}

// A login while the Secret Service was away sealed the new credentials
// with a new key file. Once it answers, that key (the one that opens
// them) replaces the old one there: one item, no file, still usable.
TEST_F(SecretService, AKeyFileMadeWhileItWasAwayReplacesTheOldKey) {
  std::string old_blob;
  ASSERT_EQ(protect("old", old_blob), kKeyInSecretService);
  Reach(false);
  std::string blob;
  ASSERT_EQ(protect("new", blob), fileWords());

  Reach(true);
  auto opened = Unprotect(blob);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "new");
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_EQ(keyring_.VonraItems(), 1);
  Reach(false);
  EXPECT_FALSE(Unprotect(blob)) << "the key lives in the Secret Service alone now";
  Reach(true);
  EXPECT_TRUE(Unprotect(blob));
}

// A locked keyring would need its password: the agent runs without anyone
// to type it, so the keyring counts as away, and says so.
TEST_F(SecretService, ALockedKeyringCountsAsAway) {
  std::string blob;
  ASSERT_EQ(protect("secret", blob), kKeyInSecretService);
  ASSERT_TRUE(keyring_.Lock());

  auto opened = Unprotect(blob);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().Message(), HasSubstr("the keyring is locked"));
  EXPECT_TRUE(opened.error().Is(kKeyringLocked)) << "the agent waits for the unlock on this";
  EXPECT_FALSE(fs::exists(keyFile()));

  std::string fresh;
  EXPECT_EQ(protect("fresh", fresh), fileWords());
  EXPECT_EQ(keyring_.VonraItems(), 1) << "no second item beside the locked one";
  EXPECT_TRUE(Unprotect(fresh));
}

TEST_F(SecretService, DeletingTheKeyRemovesItFromBothPlaces) {
  std::string blob;
  ASSERT_EQ(protect("old", blob), kKeyInSecretService);
  Reach(false);
  ASSERT_EQ(protect("new", blob), fileWords());  // a file beside the item
  Reach(true);
  ASSERT_TRUE(fs::exists(keyFile()));
  ASSERT_EQ(keyring_.VonraItems(), 1);

  auto deleted = DeleteProtectionKey();
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_EQ(keyring_.VonraItems(), 0);
  EXPECT_TRUE(DeleteProtectionKey()) << "nothing left is no error";
}

TEST_F(SecretService, DeletingWhileTheKeyringIsLockedSaysTheKeyStays) {
  std::string blob;
  ASSERT_EQ(protect("secret", blob), kKeyInSecretService);
  ASSERT_TRUE(keyring_.Lock());
  auto deleted = DeleteProtectionKey();
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error().Message(),
              HasSubstr("the key in the Secret Service stays: the Secret Service is "
                        "unavailable: the keyring is locked"));
  EXPECT_EQ(keyring_.VonraItems(), 1);
}

// A service that owns the name and never answers: every message to it is
// swallowed.
class SilentService : public support::BusService {
 public:
  explicit SilentService(const std::string& address) {
    ok_ = Start(address, [](sd_bus* bus) {
      int r = sd_bus_add_filter(
          bus, nullptr, [](sd_bus_message*, void*, sd_bus_error*) { return 1; }, nullptr);
      if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.secrets", 0);
      return r;
    });
  }
  ~SilentService() override { Stop(); }
  bool ok_ = false;
};

TEST(SecretServiceSilent, OneThatDoesNotAnswerCountsAsAbsent) {
  support::TempHome home;
  support::PrivateBus bus(home.Root() / "bus");
  ASSERT_FALSE(bus.Address().empty()) << bus.Error();
  SilentService silent(bus.Address());
  ASSERT_TRUE(silent.ok_);
  home.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address());

  std::string place;
  auto blob = Protect("secret", &place);
  ASSERT_TRUE(blob) << blob.error().Message();
  EXPECT_EQ(place, std::string(kKeyInFile) + " " +
                       (home.ConfigHome() / "vonraio" / "protect.key").string());
  EXPECT_TRUE(Unprotect(*blob));
}

}  // namespace
}  // namespace vonra::platform
