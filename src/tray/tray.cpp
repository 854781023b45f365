// The tray's tasks: the agent, the status refresh every second, the update
// watch at once and every day, and the click task, one click at a time.
#include "tray/tray.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "autostart/autostart.h"
#include "base/build_settings.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
#include "platform/executable.h"

namespace vonra::tray {
namespace {

// Clicks waiting for the click task; more than a person can queue up.
constexpr std::size_t kClickQueue = 16;

// One running tray, shared by its tasks: they are never joined and may
// outlive Run by a little (a release check in flight), so each holds it and
// stops touching the backend once `ctx` has ended.
class Tray : public std::enable_shared_from_this<Tray> {
 public:
  Tray(std::shared_ptr<Backend> backend, Options options)
      : backend_(std::move(backend)),
        options_(std::move(options)),
        life_(Context::Background().WithCancel()),
        look_(initialLook(options_.version)) {}

  void Run() {
    Look first;
    {
      std::lock_guard lock(mu_);
      first = look_;
    }
    // The backend may keep its events after Run; they hold the tray weakly,
    // so that a backend the tray holds never keeps the tray alive.
    const std::weak_ptr<Tray> weak = weak_from_this();
    backend_->Run(first, {.ready =
                              [weak] {
                                auto self = weak.lock();
                                if (!self) return;
                                if (auto r = StartTask([self] { self->onReady(); }); !r) {
                                  Logf("[tray] {}", r.error().Message());
                                }
                              },
                          .clicked =
                              [weak](ItemId id) {
                                if (auto self = weak.lock()) self->clicks_.TrySend(id);
                              }});
    life_.second();  // the tasks stop showing anything
    clicks_.Close();
  }

 private:
  void onReady() {
    start("agent", options_.agent);
    if (options_.updates.latest && options_.updates.is_older) {
      start("update watch", [self = shared_from_this()] { self->watchForUpdates(); });
    }
    start("clicks", [self = shared_from_this()] { self->clickLoop(); });
    start("status refresh", [self = shared_from_this()] { self->refreshLoop(); });
    applyStatus();
  }

  void start(std::string_view what, std::function<void()> fn) {
    if (!fn) return;
    if (auto r = StartTask(std::move(fn)); !r) Logf("[tray] {}: {}", what, r.error().Message());
  }

  void applyStatus() {
    const status::Snapshot copy = options_.status();
    const std::int64_t running = options_.requests_running ? options_.requests_running() : 0;
    change([&](Look& look) { apply(look, copy, running); });
  }

  // Changes the look and hands it to the backend, in the order of changes.
  template <typename Fn>
  void change(Fn&& fn) {
    std::lock_guard lock(mu_);
    if (life_.first.Done()) return;
    fn(look_);
    backend_->Show(look_);
  }

  void refreshLoop() {
    while (life_.first.Sleep(options_.refresh_period)) {
      applyStatus();
    }
  }

  void watchForUpdates() {
    do {
      checkForUpdate();
    } while (life_.first.Sleep(options_.update_period));
  }

  // Once shown, the update item stays: a later check only retitles it.
  void checkForUpdate() {
    auto latest = options_.updates.latest();
    if (!latest) return;
    if (!options_.updates.is_older(options_.version, *latest)) return;
    change([&](Look& look) {
      if (MenuItem* item = look.Find(ItemId::kUpdate)) {
        item->title = "Update to " + *latest;
        item->visible = true;
      }
    });
  }

  void clickLoop() {
    while (std::optional<ItemId> id = clicks_.Recv()) {
      if (!clickable(*id)) continue;
      switch (*id) {
        case ItemId::kDashboard:
          backend_->Open(options_.dashboard_url + "/dashboard");
          break;
        case ItemId::kLogFile:
          openLog();
          break;
        case ItemId::kUpdate:
          runUpdate();
          break;
        case ItemId::kCopyDiagnostics:
          copyDiagnostics();
          break;
        case ItemId::kQuit:
          backend_->Quit();
          return;
        default:
          break;
      }
    }
  }

  // Only what the menu offers can be chosen: a disabled or hidden line, or
  // one the menu does not have, is no click (the backend's peers may say
  // otherwise).
  bool clickable(ItemId id) {
    std::lock_guard lock(mu_);
    const MenuItem* item = look_.Find(id);
    return item != nullptr && item->enabled && item->visible;
  }

  // The log the agent writes by default, whatever file this process was
  // given; when it cannot be named, nothing happens.
  void openLog() {
    if (!options_.log_path) return;
    if (auto path = options_.log_path()) backend_->Open(path->string());
  }

  // The console program beside this one runs the update; without it, the
  // release site is the way to a newer version.
  void runUpdate() {
    if (!options_.executable) return;
    auto self = options_.executable();
    if (!self) return;
    const std::filesystem::path program = self->parent_path() / platform::kProgramFile;
    std::error_code ec;
    if (!std::filesystem::exists(program, ec)) {
      backend_->Open(options_.release_url);
      return;
    }
    backend_->StartUpdate(program);
  }

  // The console program beside this one checks every link; its report
  // goes beside the log when it cannot go on the clipboard.
  void copyDiagnostics() {
    if (!options_.executable || !options_.log_path) return;
    auto self = options_.executable();
    auto log = options_.log_path();
    if (!self || !log) return;
    const std::filesystem::path program = self->parent_path() / platform::kProgramFile;
    std::error_code ec;
    if (!std::filesystem::exists(program, ec)) {
      Logf("[tray] copy diagnostics: {} is missing", program.string());
      return;
    }
    backend_->CopyDiagnostics(program, log->parent_path() / "diagnostics.json");
  }

  const std::shared_ptr<Backend> backend_;
  const Options options_;
  // Ends when Run returns.
  const std::pair<Context, CancelFunc> life_;
  Chan<ItemId> clicks_{kClickQueue};
  std::mutex mu_;
  Look look_;
};

}  // namespace

Options DefaultOptions() {
  Options options;
  options.version = build::kVersion;
  options.dashboard_url = build::kDashboardURL;
  options.release_url = build::kReleaseBaseURL;
  options.log_path = autostart::LogPath;
  options.executable = platform::ExecutablePath;
  return options;
}

void Run(const std::shared_ptr<Backend>& backend, Options options) {
  std::make_shared<Tray>(backend, std::move(options))->Run();
}

}  // namespace vonra::tray
