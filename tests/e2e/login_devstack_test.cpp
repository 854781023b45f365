// `vonra login` run as a user runs it: the built program against the built
// `vonra-devstack`, with a throw-away home and the devstack's CA trusted
// through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/build_settings.h"
#include "e2e/agent_fixture.h"
#include "json/json.h"
#include "support/background_program.h"
#include "support/file_text.h"
#include "support/poll.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace vonra {
namespace {

namespace fs = std::filesystem;

const fs::path kBin = VONRA_TEST_BIN_DIR;

using e2e::Field;
using support::ReadText;

// A `vonra-devstack serve` of its own, on a port it picks, stopped at the end.
class DevstackProcess {
 public:
  DevstackProcess(const fs::path& state, const std::vector<std::string>& extra) : state_(state) {
    std::vector<std::string> args = {"serve", "--state", state.string(), "--listen", "127.0.0.1:0",
                                     // The relay too: tests run side by side.
                                     "--relay-listen", "127.0.0.1:0", "--wss-listen",
                                     "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    program_.emplace(kBin / "vonra-devstack", args, support::ProgramOptions{},
                     state.parent_path() / "devstack");
    if (!program_->Started()) {
      ADD_FAILURE() << "cannot start vonra-devstack (build it first): " << program_->StartError();
      return;
    }
    // Ready once the ports file names its address.
    EXPECT_TRUE(support::Eventually([&] {
      url_ = Field(ReadText(state / "ports.json"), {"controlPlane", "url"});
      return !url_.empty();
    })) << "vonra-devstack did not start: "
        << program_->Output() << program_->Errors();
  }

  void Stop() { program_.reset(); }

  const std::string& URL() const { return url_; }
  // The enrolled devices, each as its JSON text.
  std::vector<std::string> Devices() const {
    std::vector<std::string> devices;
    const std::string text = ReadText(state_ / "devices.json");  // Source() views point into it
    auto file = json::Parse(text);
    const json::Value* list = file ? file->Find("devices") : nullptr;
    if (list != nullptr) {
      for (const json::Value& d : list->Items())
        devices.emplace_back(d.Source());
    }
    return devices;
  }

 private:
  fs::path state_;
  std::optional<support::BackgroundProgram> program_;
  std::string url_;
};

class LoginWithDevstack : public ::testing::Test {
 protected:
  void SetUp() override {
    devstack_ = std::make_unique<DevstackProcess>(home_.Root() / "state",
                                                  std::vector<std::string>{"--token", "T"});
    if (HasFailure()) return;
    // A build whose `login` is not wired yet has nothing to test here.
    auto probe = login({"--token", "x", "--url", "https://127.0.0.1:1"});
    if (probe.err.find("is not available in this build yet") != std::string::npos) {
      GTEST_SKIP() << "vonra login is not available in this build";
    }
  }

  support::ProgramResult login(std::vector<std::string> args,
                               std::optional<std::string> env_token = std::nullopt) {
    support::ProgramOptions options;
    options.env = support::TestNetworkEnv(home_.Root() / "state" / "ca.pem");
    options.env.merge(support::EnvChanges{{"HOME", home_.Home().string()},
                                          {"XDG_CONFIG_HOME", (home_.Root() / "config").string()},
                                          {"VONRA_CONTROL_URL", std::nullopt},
                                          {"VONRA_RELAY_URL", std::nullopt},
                                          {"VONRA_ORG_ID", std::nullopt},
                                          {"VONRA_KEYSTORE", "file"},
                                          {"VONRA_AUTH_TOKEN", env_token}});
    args.insert(args.begin(), "login");
    return support::RunProgram(kBin / "vonra", args, options);
  }

  fs::path vonraDir() const { return home_.Home() / ".vonra"; }

  void expectNothingWritten() {
    EXPECT_FALSE(fs::exists(vonraDir() / "config.json"));
    EXPECT_FALSE(fs::exists(vonraDir() / "certs" / "bundle.json"));
  }

  // The shell prints a failure twice on standard error, first after "Error: ".
  static void expectFailure(const support::ProgramResult& r, const std::string& message) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: " + message + "\n" + message + "\n");
  }

  static std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
  }

  support::TempHome home_;
  std::unique_ptr<DevstackProcess> devstack_;
};

TEST_F(LoginWithDevstack, EnrollsTheMachineAndStoresBundleAndConfiguration) {
  auto r = login({"--url", devstack_->URL(), "--relay", "127.0.0.1:7443", "--token", "T"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  auto devices = devstack_->Devices();
  ASSERT_EQ(devices.size(), 1u);
  std::string id = Field(devices[0], {"id"});
  EXPECT_EQ(Field(devices[0], {"name"}), hostName());
  EXPECT_EQ(Field(devices[0], {"hostname"}), hostName());

  EXPECT_TRUE(r.out.starts_with(
      "Enrolling \"" + hostName() + "\" with " + devstack_->URL() +
      " ...\n\n\u2713  Enrolled as \"" + hostName() + "\"\n\u2713  Device ID  : " + id +
      "\n\u2713  Cert expires: " + Field(devices[0], {"expiresAt"}).substr(0, 4)))
      << r.out;
  // VONRA_KEYSTORE=file: the bundle is a plain file, and login says so.
  EXPECT_TRUE(r.out.ends_with("\n\u2713  Stored in  : plain file " +
                              (vonraDir() / "certs" / "bundle.json").string() +
                              "\n\nNext: vonra up\n"))
      << r.out;

  EXPECT_EQ(ReadText(vonraDir() / "config.json"),
            "{\n  \"deviceId\": \"" + id +
                "\",\n  \"organizationId\": \"org-local\",\n  \"controlUrl\": \"" +
                devstack_->URL() + "\",\n  \"relayUrl\": \"127.0.0.1:7443\"\n}");
  std::string bundle = ReadText(vonraDir() / "certs" / "bundle.json");
  EXPECT_EQ(Field(bundle, {"deviceId"}), id);
  EXPECT_FALSE(Field(bundle, {"certPem"}).empty());
  EXPECT_FALSE(Field(bundle, {"caPem"}).empty());
  EXPECT_EQ(bundle.find("relayPem"), std::string::npos);
  EXPECT_EQ(fs::status(vonraDir() / "config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LoginWithDevstack, NameOrgAndTokenFromEnvironment) {
  // --org named and the token from the environment; --name overrides the
  // device name but the host name still goes along.
  auto r = login({"--url", devstack_->URL(), "--name", "gx10", "--org", "org-local"}, "T");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto devices = devstack_->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(Field(devices[0], {"name"}), "gx10");
  EXPECT_EQ(Field(devices[0], {"hostname"}), hostName());
  EXPECT_TRUE(r.out.starts_with("Enrolling \"gx10\" with ")) << r.out;

  // An organisation the token does not belong to is refused by the control plane.
  auto other = login({"--url", devstack_->URL(), "--org", "org-other", "--token", "T"});
  expectFailure(
      other,
      R"(enroll returned HTTP 403: {"error":"the enrollment token does not belong to organization org-other"})");
}

TEST_F(LoginWithDevstack, FailuresWriteNothing) {
  auto no_token = login({"--url", devstack_->URL()});
  expectFailure(no_token,
                std::string("no enrollment token: pass --token <token> or set VONRA_AUTH_TOKEN.\n"
                            "Create one at " +
                            std::string(build::kDashboardURL) + "/tokens"));
  EXPECT_EQ(no_token.out, "");

  auto wrong = login({"--url", devstack_->URL(), "--token", "wrong"});
  expectFailure(wrong,
                R"(enroll returned HTTP 401: {"error":"invalid or missing enrollment token"})");

  devstack_->Stop();
  auto down = login({"--url", devstack_->URL(), "--token", "T"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_TRUE(
      down.err.starts_with("Error: enroll: Post \"" + devstack_->URL() + "/v1/devices/enroll\": "))
      << down.err;
  expectNothingWritten();
}

}  // namespace
}  // namespace vonra
