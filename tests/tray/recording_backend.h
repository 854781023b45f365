// A tray backend that shows nothing and keeps everything: each look it was
// given, what it was asked to open and to update, how often it was told to
// quit. A test clicks through it as a person would through the menu.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/poll.h"
#include "tray/tray.h"

namespace vonra::tray::testing {

class RecordingBackend : public Backend {
 public:
  void Run(const Look& look, Events events) override {
    {
      std::lock_guard lock(mu_);
      looks_.push_back(look);
      events_ = events;
      running_ = true;
    }
    if (events.ready) events.ready();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return quits_ > 0; });
    running_ = false;
  }
  void Show(const Look& look) override {
    std::lock_guard lock(mu_);
    looks_.push_back(look);
  }
  void Quit() override {
    {
      std::lock_guard lock(mu_);
      ++quits_;
    }
    cv_.notify_all();
  }
  void Open(const std::string& target) override {
    std::lock_guard lock(mu_);
    opened_.push_back(target);
  }
  void StartUpdate(const std::filesystem::path& program) override {
    std::lock_guard lock(mu_);
    updates_.push_back(program);
  }
  void CopyDiagnostics(const std::filesystem::path& program,
                       const std::filesystem::path& report_file) override {
    std::lock_guard lock(mu_);
    diagnostics_.emplace_back(program, report_file);
  }
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> Diagnostics() {
    std::lock_guard lock(mu_);
    return diagnostics_;
  }

  // A click on the menu line `id`, as the desktop reports it.
  void Click(ItemId id) {
    Events events;
    {
      std::lock_guard lock(mu_);
      events = events_;
    }
    if (events.clicked) events.clicked(id);
  }

  std::vector<Look> Looks() {
    std::lock_guard lock(mu_);
    return looks_;
  }
  Look Last() {
    std::lock_guard lock(mu_);
    return looks_.empty() ? Look{} : looks_.back();
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::filesystem::path> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  int Quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }
  bool Running() {
    std::lock_guard lock(mu_);
    return running_;
  }

  // Waits until the last look given satisfies `done`.
  bool WaitForLook(const std::function<bool(const Look&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return support::Eventually([&] { return done(Last()); }, limit);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Events events_;
  bool running_ = false;
  std::vector<Look> looks_;
  std::vector<std::string> opened_;
  std::vector<std::filesystem::path> updates_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> diagnostics_;
  int quits_ = 0;
};

}  // namespace vonra::tray::testing
