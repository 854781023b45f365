// The Linux tray on a real session bus of the test's own: a watcher like a
// panel's, and a host's reads of the item's properties and menu.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/output_capture.h"
#include "support/poll.h"
#include "support/session_bus.h"
#include "support/temp_home.h"
#include "tray/tray.h"

namespace vonra::tray {
namespace {

using namespace std::chrono_literals;

// The pixel of a StatusNotifierItem image: A, R, G, B.
std::array<int, 4> argbAt(const support::IconImage& image, int x, int y) {
  const std::size_t at = static_cast<std::size_t>(y * image.width + x) * 4;
  return {image.argb[at], image.argb[at + 1], image.argb[at + 2], image.argb[at + 3]};
}

class StatusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.Address().empty()) << bus_.Error();
    home_.Set("DBUS_SESSION_BUS_ADDRESS", bus_.Address());
  }
  ~StatusNotifierTest() override {
    if (thread_.joinable()) {
      backend_->Quit();
      thread_.join();
    }
  }

  void Start(const Look& look) {
    thread_ = std::thread([this, look] {
      backend_->Run(look, {.ready = [this] { ready_ = true; },
                           .clicked =
                               [this](ItemId id) {
                                 std::lock_guard lock(mu_);
                                 clicks_.push_back(id);
                               }});
    });
    ASSERT_TRUE(support::Eventually([&] { return ready_.load(); }));
  }

  void Stop() {
    backend_->Quit();
    thread_.join();
  }

  std::vector<ItemId> Clicks() {
    std::lock_guard lock(mu_);
    return clicks_;
  }

  // The host's view of the menu is the model's, line for line.
  static void ExpectMenu(const support::MenuNode& root, const Look& look) {
    EXPECT_EQ(root.id, 0);
    EXPECT_EQ(root.Text("children-display"), "submenu");
    ASSERT_EQ(root.children.size(), look.menu.size());
    for (std::size_t i = 0; i < look.menu.size(); ++i) {
      SCOPED_TRACE(i);
      const support::MenuNode& node = root.children[i];
      const MenuItem& item = look.menu[i];
      EXPECT_EQ(node.id, static_cast<int>(i) + 1);
      EXPECT_TRUE(node.children.empty());
      if (item.id == ItemId::kSeparator) {
        EXPECT_EQ(node.Text("type"), "separator");
        continue;
      }
      EXPECT_EQ(node.Text("type"), "");
      EXPECT_EQ(node.Text("label"), item.title);
      EXPECT_EQ(node.Flag("enabled", true), item.enabled);
      EXPECT_EQ(node.Flag("visible", true), item.visible);
      EXPECT_EQ(node.Text("accessible-desc"), item.tooltip);
    }
  }

  support::TempHome home_;
  support::PrivateBus bus_{home_.Root() / "bus"};
  std::shared_ptr<Backend> backend_ = PlatformBackend({});
  std::atomic<bool> ready_{false};
  std::mutex mu_;
  std::vector<ItemId> clicks_;
  std::thread thread_;
};

TEST_F(StatusNotifierTest, RegistersAndShowsTheModelToTheHost) {
  support::Watcher watcher(bus_.Address());
  ASSERT_TRUE(watcher.Ok());
  Look look = initialLook("0.3.3");
  Start(look);
  ASSERT_TRUE(watcher.WaitForItems());
  support::ItemReader host(bus_.Address(), watcher.Items()[0]);
  EXPECT_EQ(host.String("Id"), "vonraio");
  EXPECT_EQ(host.String("Title"), "vonraio");
  EXPECT_EQ(host.String("Status"), "Active");
  EXPECT_EQ(host.String("Category"), "ApplicationStatus");
  EXPECT_TRUE(host.Flag("ItemIsMenu"));
  EXPECT_EQ(host.ObjectPath("Menu"), "/MenuBar");
  EXPECT_EQ(host.ToolTipTitle(), "vonraio \u2014 starting");
  auto pixmaps = host.IconPixmap();
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 32);
  EXPECT_EQ(pixmaps[0].height, 32);
  ASSERT_EQ(pixmaps[0].argb.size(), 32u * 32 * 4);
  EXPECT_EQ(argbAt(pixmaps[0], 16, 16), (std::array<int, 4>{255, 110, 118, 129}));
  EXPECT_EQ(argbAt(pixmaps[0], 0, 0)[0], 0);
  ExpectMenu(host.Layout(), look);

  // The agent connects, finds two services, and a release is out.
  status::Snapshot copy;
  copy.State = "connected";
  copy.Transport = "quic";
  copy.Services = {"ollama", "jupyter"};
  apply(look, copy);
  look.Find(ItemId::kUpdate)->title = "Update to 0.4.0";
  look.Find(ItemId::kUpdate)->visible = true;
  backend_->Show(look);
  ASSERT_TRUE(support::Eventually([&] {
    return host.Signals("NewIcon") >= 1 && host.Signals("NewToolTip") >= 1 &&
           host.Signals("LayoutUpdated") >= 1 && host.Signals("ItemsPropertiesUpdated") >= 1;
  }));
  EXPECT_EQ(host.ToolTipTitle(), "vonraio \u2014 connected via QUIC");
  // Only what changed: the status line's and the services line's titles,
  // the services line and the update item shown, the update item's title.
  const auto updates = host.PropertyUpdates();
  ASSERT_EQ(updates.size(), 1u);
  std::vector<std::string> changed;
  for (const support::MenuNode& node : updates[0]) {
    for (const auto& [name, value] : node.properties) {
      changed.push_back(std::to_string(node.id) + " " + name + "=" +
                        (std::holds_alternative<bool>(value)
                             ? (std::get<bool>(value) ? "true" : "false")
                             : std::get<std::string>(value)));
    }
  }
  EXPECT_EQ(changed, (std::vector<std::string>{"1 label=Connected",
                                               "2 label=Sharing: ollama, jupyter", "2 visible=true",
                                               "9 label=Update to 0.4.0", "9 visible=true"}));
  EXPECT_EQ(argbAt(host.IconPixmap().at(0), 16, 16), (std::array<int, 4>{255, 14, 165, 233}));
  ExpectMenu(host.Layout(), look);

  // The same look again tells the host nothing new.
  const int tooltips = host.Signals("NewToolTip");
  const int layouts = host.Signals("LayoutUpdated");
  backend_->Show(look);
  look.tooltip = "vonraio \u2014 connecting";
  backend_->Show(look);
  ASSERT_TRUE(support::Eventually([&] { return host.Signals("NewToolTip") == tooltips + 1; }));
  EXPECT_EQ(host.Signals("LayoutUpdated"), layouts);
  EXPECT_EQ(host.Signals("NewIcon"), 1);
  Stop();
}

TEST_F(StatusNotifierTest, ReportsClicksOnlyOnLinesThatCanBeChosen) {
  support::Watcher watcher(bus_.Address());
  const Look look = initialLook("0.3.3");
  Start(look);
  ASSERT_TRUE(watcher.WaitForItems());
  support::ItemReader host(bus_.Address(), watcher.Items()[0]);
  // Menu ids are positions + 1: the status line (disabled), the services
  // line and the update item (hidden), a separator, an id the menu lacks,
  // then the dashboard and Quit.
  for (int id : {1, 2, 9, 3, 99, 0, 4, 11}) {
    host.Click(id);
  }
  ASSERT_TRUE(support::Eventually([&] { return Clicks().size() >= 2; }));
  EXPECT_EQ(Clicks(), (std::vector<ItemId>{ItemId::kDashboard, ItemId::kQuit}));
  Stop();
}

TEST_F(StatusNotifierTest, UnderscoresInTitlesAreNoAccessKeys) {
  support::Watcher watcher(bus_.Address());
  Look look = initialLook("0.3.3");
  status::Snapshot copy;
  copy.State = "connected";
  copy.Transport = "quic";
  copy.Services = {"my_notebook"};
  apply(look, copy);
  Start(look);
  ASSERT_TRUE(watcher.WaitForItems());
  support::ItemReader host(bus_.Address(), watcher.Items()[0]);
  EXPECT_EQ(host.Layout().children.at(1).Text("label"), "Sharing: my__notebook");
  Stop();
}

// Outside text in the look — a version the release site sent, the first
// line of an error cut inside a character — must not cost the host the
// menu or the tooltip: D-Bus refuses a string that is not UTF-8, and the
// whole reply with it. Such bytes are shown as U+FFFD.
TEST_F(StatusNotifierTest, TextThatIsNotUTF8LeavesMenuAndTooltipReadable) {
  support::Watcher watcher(bus_.Address());
  Look look = initialLook("0.3.3");
  look.Find(ItemId::kUpdate)->title = "Update to 9.9.9\xff";
  look.Find(ItemId::kUpdate)->visible = true;
  look.tooltip = "vonraio \u2014 dial \xe6\x97";
  Start(look);
  ASSERT_TRUE(watcher.WaitForItems());
  support::ItemReader host(bus_.Address(), watcher.Items()[0]);
  const support::MenuNode menu = host.Layout();
  ASSERT_EQ(menu.children.size(), look.menu.size());
  const std::size_t update = static_cast<std::size_t>(look.Find(ItemId::kUpdate) - &look.menu[0]);
  EXPECT_EQ(menu.children[update].Text("label"), "Update to 9.9.9\ufffd");
  EXPECT_EQ(menu.children[0].Text("label"), look.menu[0].title) << "the rest as it was";
  EXPECT_EQ(host.ToolTipTitle(), "vonraio \u2014 dial \ufffd\ufffd");
  Stop();
}

TEST_F(StatusNotifierTest, RegistersOnceATrayHostStartsLater) {
  support::LogCapture log;
  Start(initialLook("0.3.3"));
  ASSERT_TRUE(support::Eventually([&] {
    return log.Text().find("[tray] no tray host on the session bus") != std::string::npos;
  }));
  support::Watcher watcher(bus_.Address());
  ASSERT_TRUE(watcher.WaitForItems());
  support::ItemReader host(bus_.Address(), watcher.Items()[0]);
  EXPECT_EQ(host.ToolTipTitle(), "vonraio \u2014 starting");
  Stop();
}

TEST_F(StatusNotifierTest, RunsWithoutAnIconWhenThereIsNoSessionBus) {
  support::LogCapture log;
  home_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.Root() / "no-bus").string());
  Start(initialLook("0.3.3"));
  EXPECT_NE(log.Text().find("[tray] no session bus ("), std::string::npos) << log.Text();
  backend_->Show(initialLook("0.3.4"));  // nowhere to show it: no harm
  Stop();
}

TEST_F(StatusNotifierTest, RunsOnWhenTheSessionBusGoesAway) {
  support::LogCapture log;
  support::Watcher watcher(bus_.Address());
  Start(initialLook("0.3.3"));
  ASSERT_TRUE(watcher.WaitForItems());
  bus_.Stop();
  ASSERT_TRUE(support::Eventually(
      [&] { return log.Text().find("[tray] the session bus is gone") != std::string::npos; }));
  backend_->Show(initialLook("0.3.4"));
  Stop();
}

}  // namespace
}  // namespace vonra::tray
