// The tray's tasks through a recording backend: the status refresh, the
// update watch, and what each click does.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <thread>

#include "platform/executable.h"
#include "support/poll.h"
#include "support/temp_home.h"
#include "tray/recording_backend.h"
#include "tray/tray.h"

namespace vonra::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingBackend;

// The agent's status record as the test sets it.
class FakeStatus {
 public:
  void Set(status::Snapshot s) {
    std::lock_guard lock(mu_);
    s_ = std::move(s);
  }
  status::Snapshot Get() {
    std::lock_guard lock(mu_);
    return s_;
  }

 private:
  std::mutex mu_;
  status::Snapshot s_{.State = "starting",
                      .DeviceID = "",
                      .Relay = "",
                      .Transport = "",
                      .Services = {},
                      .Since = {},
                      .LastError = ""};
};

// Answers of the release site, one per check; the last one repeats.
class FakeReleases {
 public:
  explicit FakeReleases(std::vector<Result<std::string>> answers)
      : answers_(answers.begin(), answers.end()) {}
  Result<std::string> Latest() {
    std::lock_guard lock(mu_);
    ++checks_;
    Result<std::string> answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  int Checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }

 private:
  std::mutex mu_;
  std::deque<Result<std::string>> answers_;
  int checks_ = 0;
};

// Versions of the form "0.N.M" compared number by number: enough for a
// stand-in of the release catalogue's comparison.
bool olderForTest(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<int> out;
    std::size_t at = 0;
    while (at <= v.size()) {
      std::size_t dot = v.find('.', at);
      out.push_back(std::stoi(std::string(v.substr(at, dot - at))));
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
    return out;
  };
  return parts(a) < parts(b);
}

class TrayRun : public ::testing::Test {
 protected:
  TrayRun() {
    options_.version = "0.3.3";
    // The tray's tasks may outlive Run (and the test) by a little: what
    // they call holds what it needs.
    options_.agent = [started = agent_started_] { *started = true; };
    options_.status = [status = status_] { return status->Get(); };
    options_.refresh_period = 5ms;
    options_.update_period = 2ms;
    options_.dashboard_url = "https://app.example";
    options_.release_url = "https://releases.example";
    options_.log_path = [home = home_.Home()]() -> Result<fs::path> {
      return home / ".vonra/agent.log";
    };
    options_.executable = [programs = programDir()]() -> Result<fs::path> {
      return programs / "vonrad";
    };
  }
  ~TrayRun() override {
    if (tray_.joinable()) {
      backend_->Quit();
      tray_.join();
    }
  }

  void Start() {
    tray_ = std::thread([this] { tray::Run(backend_, options_); });
    ASSERT_TRUE(support::Eventually([&] { return backend_->Running(); }));
  }

  // Quits through the menu and waits for Run to return.
  void QuitThroughMenu() {
    backend_->Click(ItemId::kQuit);
    ASSERT_TRUE(support::Eventually([&] { return backend_->Quits() > 0; }));
    tray_.join();
  }

  fs::path programDir() const { return home_.Root() / "programs"; }

  MenuItem item(ItemId id) { return *backend_->Last().Find(id); }

  support::TempHome home_;
  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
  std::shared_ptr<FakeStatus> status_ = std::make_shared<FakeStatus>();
  std::shared_ptr<std::atomic<bool>> agent_started_ = std::make_shared<std::atomic<bool>>(false);
  Options options_;
  std::thread tray_;
};

TEST_F(TrayRun, ShowsTheStatusAtOnceAndStartsTheAgent) {
  status_->Set({.State = "disconnected",
                .DeviceID = "",
                .Relay = "",
                .Transport = "",
                .Services = {},
                .Since = {},
                .LastError = "dial: refused"});
  Start();
  EXPECT_TRUE(support::Eventually([&] { return agent_started_->load(); }));
  ASSERT_TRUE(
      backend_->WaitForLook([](const Look& l) { return l.tooltip != "vonraio \u2014 starting"; }));
  const std::vector<Look> looks = backend_->Looks();
  EXPECT_EQ(looks.front(), initialLook("0.3.3"));
  EXPECT_EQ(looks[1].tooltip, "vonraio \u2014 dial: refused");
  EXPECT_EQ(looks[1].Find(ItemId::kStatus)->title, "Not connected");
  QuitThroughMenu();
}

TEST_F(TrayRun, FollowsTheStatusRecord) {
  Start();
  ASSERT_TRUE(backend_->WaitForLook(
      [](const Look& l) { return l.Find(ItemId::kStatus)->title == "Not connected"; }));
  status_->Set({.State = "connected",
                .DeviceID = "dev",
                .Relay = "relay:7443",
                .Transport = "wss",
                .Services = {"ollama", "open-webui"},
                .Since = {},
                .LastError = ""});
  ASSERT_TRUE(backend_->WaitForLook([](const Look& l) { return l.icon == Icon::kConnected; }));
  const Look look = backend_->Last();
  EXPECT_EQ(look.tooltip, "vonraio \u2014 connected via WSS fallback");
  EXPECT_EQ(look.Find(ItemId::kServices)->title, "Sharing: ollama, open-webui");
  EXPECT_TRUE(look.Find(ItemId::kServices)->visible);
  QuitThroughMenu();
}

TEST_F(TrayRun, UpdateItemStaysHiddenUnlessANewerVersionIsPublished) {
  struct Case {
    std::string name;
    Result<std::string> latest;
  };
  const Case cases[] = {
      {"the release site cannot be reached",
       Fail(Error("reach https://releases.example: connection refused"))},
      {"the same version", std::string("0.3.3")},
      {"an older version", std::string("0.3.2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto releases = std::make_shared<FakeReleases>(std::vector<Result<std::string>>{c.latest});
    backend_ = std::make_shared<RecordingBackend>();
    options_.updates = {[releases] { return releases->Latest(); }, olderForTest};
    Start();
    ASSERT_TRUE(support::Eventually([&] { return releases->Checks() >= 3; }));
    for (const Look& look : backend_->Looks()) {
      EXPECT_FALSE(look.Find(ItemId::kUpdate)->visible);
    }
    backend_->Click(ItemId::kUpdate);  // hidden: nothing happens
    QuitThroughMenu();
    EXPECT_TRUE(backend_->Opened().empty());
    EXPECT_TRUE(backend_->Updates().empty());
  }
}

TEST_F(TrayRun, UpdateItemOnceShownIsOnlyRetitled) {
  auto releases = std::make_shared<FakeReleases>(std::vector<Result<std::string>>{
      std::string("0.4.0"), Fail(Error("offline")), std::string("0.5.0"), std::string("0.3.3")});
  options_.updates = {[releases] { return releases->Latest(); }, olderForTest};
  Start();
  ASSERT_TRUE(support::Eventually([&] { return releases->Checks() >= 6; }));
  std::vector<std::string> titles;
  for (const Look& look : backend_->Looks()) {
    const MenuItem* update = look.Find(ItemId::kUpdate);
    if (!update->visible) {
      EXPECT_TRUE(titles.empty()) << "hidden again after " << titles.back();
      continue;
    }
    if (titles.empty() || titles.back() != update->title) titles.push_back(update->title);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Update to 0.4.0", "Update to 0.5.0"}));
  QuitThroughMenu();
}

TEST_F(TrayRun, WithoutAReleaseCheckTheUpdateItemIsNeverOffered) {
  Start();
  ASSERT_TRUE(backend_->WaitForLook(
      [](const Look& l) { return l.Find(ItemId::kStatus)->title == "Not connected"; }));
  EXPECT_FALSE(item(ItemId::kUpdate).visible);
  QuitThroughMenu();
}

TEST_F(TrayRun, ClicksOpenTheDashboardAndTheAgentsLog) {
  Start();
  backend_->Click(ItemId::kDashboard);
  backend_->Click(ItemId::kLogFile);
  ASSERT_TRUE(support::Eventually([&] { return backend_->Opened().size() == 2; }));
  EXPECT_EQ(backend_->Opened(),
            (std::vector<std::string>{"https://app.example/dashboard",
                                      (home_.Home() / ".vonra/agent.log").string()}));
  QuitThroughMenu();
}

TEST_F(TrayRun, LinesThatCannotBeChosenDoNothing) {
  options_.log_path = []() -> Result<fs::path> {
    return Fail(Error("home dir: $HOME is not defined"));
  };
  Start();
  for (ItemId id : {ItemId::kStatus, ItemId::kServices, ItemId::kVersion, ItemId::kUpdate,
                    ItemId::kSeparator, ItemId::kLogFile}) {
    backend_->Click(id);
  }
  // Clicks are handled in order: once the dashboard is open, all of the
  // above have been looked at.
  backend_->Click(ItemId::kDashboard);
  ASSERT_TRUE(support::Eventually([&] { return !backend_->Opened().empty(); }));
  EXPECT_EQ(backend_->Opened(), std::vector<std::string>{"https://app.example/dashboard"});
  EXPECT_TRUE(backend_->Updates().empty());
  QuitThroughMenu();
}

TEST_F(TrayRun, UpdateRunsTheConsoleProgramBesideOrOpensTheReleaseSite) {
  options_.updates = {[]() -> Result<std::string> { return std::string("0.4.0"); }, olderForTest};
  Start();
  ASSERT_TRUE(
      backend_->WaitForLook([](const Look& l) { return l.Find(ItemId::kUpdate)->visible; }));
  EXPECT_EQ(item(ItemId::kUpdate).title, "Update to 0.4.0");

  // No console program beside this one: the release site.
  backend_->Click(ItemId::kUpdate);
  ASSERT_TRUE(support::Eventually([&] { return !backend_->Opened().empty(); }));
  EXPECT_EQ(backend_->Opened(), std::vector<std::string>{"https://releases.example"});
  EXPECT_TRUE(backend_->Updates().empty());

  fs::create_directories(programDir());
  std::ofstream(programDir() / platform::kProgramFile) << "#!/bin/sh\n";
  backend_->Click(ItemId::kUpdate);
  ASSERT_TRUE(support::Eventually([&] { return !backend_->Updates().empty(); }));
  EXPECT_EQ(backend_->Updates(), std::vector<fs::path>{programDir() / platform::kProgramFile});
  EXPECT_EQ(backend_->Opened().size(), 1u);
  QuitThroughMenu();
}

TEST_F(TrayRun, CopyDiagnosticsRunsTheConsoleProgramBeside) {
  Start();
  // No console program beside this one: nothing to run. Clicks are handled
  // in order: once the dashboard is open, that one has been looked at.
  backend_->Click(ItemId::kCopyDiagnostics);
  backend_->Click(ItemId::kDashboard);
  ASSERT_TRUE(support::Eventually([&] { return !backend_->Opened().empty(); }));
  EXPECT_TRUE(backend_->Diagnostics().empty());
  fs::create_directories(programDir());
  std::ofstream(programDir() / platform::kProgramFile) << "#!/bin/sh\n";
  backend_->Click(ItemId::kCopyDiagnostics);
  ASSERT_TRUE(support::Eventually([&] { return !backend_->Diagnostics().empty(); }));
  using Call = std::pair<fs::path, fs::path>;
  EXPECT_EQ(backend_->Diagnostics(),
            (std::vector<Call>{{programDir() / platform::kProgramFile,
                                home_.Home() / ".vonra" / "diagnostics.json"}}));
  QuitThroughMenu();
}

// The agent runs in this process: the tray reads its requests in flight.
TEST_F(TrayRun, StatusLineCountsTheAgentsRequests) {
  options_.status = [] {
    status::Snapshot s;
    s.State = "connected";
    s.Transport = "quic";
    return s;
  };
  options_.requests_running = [] { return std::int64_t{2}; };
  Start();
  ASSERT_TRUE(backend_->WaitForLook([](const Look& l) {
    return l.Find(ItemId::kStatus)->title == "Connected via QUIC \u00b7 2 requests running";
  }));
  QuitThroughMenu();
}

TEST_F(TrayRun, QuitEndsRunOnce) {
  Start();
  backend_->Click(ItemId::kQuit);
  backend_->Click(ItemId::kQuit);
  ASSERT_TRUE(support::Eventually([&] { return backend_->Quits() > 0; }));
  tray_.join();
  backend_->Click(ItemId::kQuit);  // after Run: nobody listens
  EXPECT_EQ(backend_->Quits(), 1);
}

}  // namespace
}  // namespace vonra::tray
