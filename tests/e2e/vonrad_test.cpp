// vonrad, the built program: its explanation without a log file, its
// command line, and its tray on a private session bus as a panel sees it,
// with the agent not enrolled, already running, and online at the
// devstack's relay over QUIC and over WSS.
#include <gmock/gmock.h>

#include "base/build_settings.h"
#include "e2e/agent_fixture.h"
#include "platform/instance_lock.h"
#include "support/poll.h"
#include "support/session_bus.h"

namespace vonra::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr const char* kAlreadyRunning =
    "vonra is already running on this machine.\n\nCheck it with:  vonra service status";

std::string explanation() {
  return std::string(
             "vonraio runs in the background \u2014 there is no window to open.\n\n"
             "If this machine is already set up, it is connected right now. You can see it at\n") +
         build::kDashboardURL +
         "\n\nTo set it up, or to check on it, use vonra next to this file:\n\n"
         "    vonra service status\n"
         "    vonra service install";
}

// Menu ids as the host sees them: position + 1.
constexpr int kStatusLine = 1;
constexpr int kServicesLine = 2;
constexpr int kQuitItem = 11;

// A throw-away home and a session bus with a tray host's watcher on it.
class VonradE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.Address().empty()) << bus_.Error();
    ASSERT_TRUE(watcher_.Ok());
  }

  support::ProgramOptions Options(bool with_bus = true) const {
    support::ProgramOptions options;
    options.env = {{"HOME", home_.Home().string()},
                   {"XDG_CONFIG_HOME", home_.ConfigHome().string()},
                   {"XDG_RUNTIME_DIR", home_.RuntimeDir().string()},
                   {"INVOCATION_ID", std::nullopt},
                   {"DBUS_SESSION_BUS_ADDRESS",
                    with_bus ? std::optional<std::string>(bus_.Address()) : std::nullopt}};
    options.timeout = 15s;
    return options;
  }

  std::unique_ptr<support::BackgroundProgram> StartVonrad() {
    auto vonrad = std::make_unique<support::BackgroundProgram>(
        kBin / "vonrad", std::vector<std::string>{"--log-file", log_.string()}, Options(),
        home_.Root() / "vonrad");
    EXPECT_TRUE(vonrad->Started()) << vonrad->StartError();
    return vonrad;
  }

  support::TempHome home_;
  support::PrivateBus bus_{home_.Root() / "bus"};
  support::Watcher watcher_{bus_.Address()};
  const fs::path log_ = home_.Root() / "logs" / "agent.log";
};

TEST_F(VonradE2E, WithoutALogFileItExplainsItselfAndEnds) {
  struct Case {
    std::string name;
    bool notification_server;
  };
  for (const Case& c : {Case{"on a desktop", true}, Case{"without a notification server", false}}) {
    SCOPED_TRACE(c.name);
    std::optional<support::NotificationServer> notifications;
    if (c.notification_server) notifications.emplace(bus_.Address());
    auto run = support::RunProgram(kBin / "vonrad", {}, Options());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, explanation() + "\n");
    if (notifications) {
      auto received = notifications->Received();
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].app_name, "vonraio");
      EXPECT_EQ(received[0].summary, "vonraio");
      EXPECT_EQ(received[0].body, explanation());
    }
  }
  // No session bus at all: the text alone.
  auto run = support::RunProgram(kBin / "vonrad", {}, Options(/*with_bus=*/false));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, explanation() + "\n");
  // It took no lock, wrote no log and showed no icon.
  EXPECT_TRUE(fs::is_empty(home_.RuntimeDir()));
  EXPECT_FALSE(fs::exists(home_.Home() / ".vonra"));
  EXPECT_TRUE(watcher_.Items().empty());
}

TEST_F(VonradE2E, AnUnknownOptionEndsWithStatus2AndTheUsage) {
  auto run =
      support::RunProgram(kBin / "vonrad", {"--log-file", log_.string(), "--verbose"}, Options());
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "flag provided but not defined: -verbose\nUsage of " +
                         (kBin / "vonrad").string() +
                         ":\n  -log-file string\n    \twrite output to this file\n");
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(VonradE2E, TrayShowsTheAgentAndQuitEndsTheProgram) {
  auto vonrad = StartVonrad();
  ASSERT_TRUE(watcher_.WaitForItems()) << ReadText(log_);
  support::ItemReader host(bus_.Address(), watcher_.Items()[0]);
  EXPECT_EQ(host.String("Title"), "vonraio");
  EXPECT_EQ(host.String("Status"), "Active");
  // Not enrolled: the agent never starts, and the tray says so.
  ASSERT_TRUE(support::Eventually([&] {
    return host.ToolTipTitle() == "vonraio \u2014 not connected";
  })) << host.ToolTipTitle();
  auto pixmaps = host.IconPixmap();
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 32);
  EXPECT_EQ(std::vector<unsigned char>(pixmaps[0].argb.begin() + (16 * 32 + 16) * 4,
                                       pixmaps[0].argb.begin() + (16 * 32 + 16) * 4 + 4),
            (std::vector<unsigned char>{255, 110, 118, 129}));

  const support::MenuNode menu = host.Layout();
  std::vector<std::string> lines;
  for (const support::MenuNode& node : menu.children) {
    if (node.Text("type") == "separator") {
      lines.push_back("--");
    } else {
      lines.push_back(node.Text("label") + (node.Flag("visible", true) ? "" : " (hidden)") +
                      (node.Flag("enabled", true) ? "" : " (disabled)"));
    }
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Not connected (disabled)", " (hidden) (disabled)", "--",
                                      "Open dashboard", "Open log file", "Copy diagnostics", "--",
                                      std::string("Version ") + build::kVersion + " (disabled)",
                                      " (hidden)", "--", "Quit vonraio"}));

  const std::string log = ReadText(log_);
  EXPECT_THAT(log, HasSubstr("[tray] icon shown by the tray host\n"));
  EXPECT_THAT(log, ContainsRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} not logged in"));

  ASSERT_TRUE(host.Click(kQuitItem));
  EXPECT_EQ(vonrad->WaitExit(10s), 0);
}

TEST_F(VonradE2E, SecondAgentLeavesTheTrayNotConnected) {
  auto lock = platform::Acquire();  // the first agent of this session
  ASSERT_TRUE(lock) << lock.error().Message();
  auto vonrad = StartVonrad();
  ASSERT_TRUE(watcher_.WaitForItems()) << ReadText(log_);
  support::ItemReader host(bus_.Address(), watcher_.Items()[0]);
  ASSERT_TRUE(support::Eventually([&] {
    return support::BackgroundProgram::Count(ReadText(log_), kAlreadyRunning) == 2;
  })) << ReadText(log_);
  // Once with the time, then bare.
  EXPECT_THAT(ReadText(log_),
              ContainsRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} vonra is already running on this "
                            "machine.\n\nCheck it with:  vonra service status\nvonra is already "
                            "running on this machine.\n\nCheck it with:  vonra service status\n"));
  // The tray shows the agent's state at its next refresh (once a second).
  EXPECT_TRUE(support::Eventually([&] {
    return host.ToolTipTitle() == "vonraio \u2014 not connected";
  })) << host.ToolTipTitle();
  EXPECT_EQ(host.Layout().children.at(kStatusLine - 1).Text("label"), "Not connected");
  EXPECT_FALSE(vonrad->WaitExit(1s).has_value()) << "the tray stays";
  ASSERT_TRUE(host.Click(kQuitItem));
  EXPECT_EQ(vonrad->WaitExit(10s), 0);
}

// vonrad enrolled with the devstack, its tray on a bus of the test's own.
class VonradOnlineE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(bus_.Address().empty()) << bus_.Error();
    ASSERT_TRUE(watcher_.Ok());
    agent_env_["DBUS_SESSION_BUS_ADDRESS"] = bus_.Address();
    agent_env_["INVOCATION_ID"] = std::nullopt;
  }

  void ExpectOnlineVia(const std::string& label) {
    auto vonrad = std::make_unique<support::BackgroundProgram>(
        kBin / "vonrad", std::vector<std::string>{"--log-file", log_.string()}, Options(),
        home_.Root() / "vonrad");
    ASSERT_TRUE(vonrad->Started()) << vonrad->StartError();
    ASSERT_TRUE(watcher_.WaitForItems()) << ReadText(log_);
    support::ItemReader host(bus_.Address(), watcher_.Items()[0]);
    ASSERT_TRUE(support::Eventually(
        [&] { return host.ToolTipTitle() == "vonraio \u2014 connected via " + label; }, 30s))
        << host.ToolTipTitle() << "\n"
        << ReadText(log_);
    EXPECT_EQ(host.IconPixmap().at(0).argb.at((16 * 32 + 16) * 4 + 3), 233) << "sky blue";
    EXPECT_EQ(host.Layout().children.at(kStatusLine - 1).Text("label"), "Connected");
    EXPECT_FALSE(host.Layout().children.at(kServicesLine - 1).Flag("visible", true))
        << "no local service answers here";
    EXPECT_THAT(ReadText(log_), HasSubstr("\u2713 Online  device=" + device_id_));

    // Quit stops the agent, which closes its connection: the relay sees the
    // device go at once, not after a time-out.
    ASSERT_TRUE(host.Click(kQuitItem));
    EXPECT_EQ(vonrad->WaitExit(10s), 0);
    EXPECT_TRUE(support::Eventually([&] { return RelaySession().empty(); }, 5s));
  }

  support::PrivateBus bus_{home_.Root() / "bus"};
  support::Watcher watcher_{bus_.Address()};
  const fs::path log_ = home_.Home() / ".vonra" / "agent.log";
};

TEST_F(VonradOnlineE2E, ConnectedOverQUIC) {
  ExpectOnlineVia("QUIC");
}

TEST_F(VonradOnlineE2E, AForcedUpgradeEndsTheWholeProgramWithStatus1) {
  Admin("POST", "/admin/heartbeat-mode?mode=force-upgrade");
  support::BackgroundProgram vonrad(kBin / "vonrad", {"--log-file", log_.string()}, Options(),
                                    home_.Root() / "vonrad");
  ASSERT_TRUE(vonrad.Started()) << vonrad.StartError();
  EXPECT_EQ(vonrad.WaitExit(20s), 1) << ReadText(log_);
  EXPECT_THAT(ReadText(log_), HasSubstr(std::string("\nFATAL: agent ") + build::kVersion +
                                        " is below the minimum required version.\n"));
}

TEST_F(VonradOnlineE2E, ConnectedOverTheWebSocketWhenQUICIsSilent) {
  Admin("POST", "/admin/quic-silent?on=1");
  ExpectOnlineVia("WSS fallback");
}

}  // namespace
}  // namespace vonra::e2e
