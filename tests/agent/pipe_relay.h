// A relay connection in memory for the agent's unit tests: every stream the
// agent opens is handed, at its far end, to the test's relay handler on a
// task of its own, the way a relay serves one exchange per stream. The real
// transports are exercised end to end elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "transport/device_conn.h"
#include "transport/pipe.h"

namespace vonra::agent::testing {

class PipeRelay final : public transport::DeviceConn {
 public:
  using Handler = std::function<void(transport::PipeEnd& relay_end)>;

  explicit PipeRelay(Handler handler) : handler_(std::move(handler)) {}
  ~PipeRelay() override {
    (void)Close();
    for (auto& t : tasks_)
      t.join();
  }

  Result<std::shared_ptr<transport::Stream>> AcceptStream(const Context& ctx) override {
    auto s = inbound_.Recv(ctx);
    if (!s) return Fail(s.error());
    return std::shared_ptr<transport::Stream>(*s);
  }
  Result<void> Close() override {
    std::lock_guard lock(mu_);
    if (done_.Fire()) {
      inbound_.Close();
      for (auto& end : ends_)
        end->Abort();
    }
    return Ok();
  }
  Signal& Done() override { return done_; }
  Result<std::shared_ptr<transport::Stream>> OpenStreamSync(const Context&) override {
    std::lock_guard lock(mu_);
    if (done_.Fired()) return Fail(Error("connection closed"));
    auto [agent_end, relay_end] = transport::MakePipe();
    ends_.push_back(agent_end);
    ++opened_;
    tasks_.emplace_back([this, relay_end = relay_end] {
      handler_(*relay_end);
      (void)relay_end->Close();
    });
    return std::shared_ptr<transport::Stream>(agent_end);
  }

  // Opens a stream towards the agent, as the relay does to forward a request,
  // and returns the relay's end of it.
  std::shared_ptr<transport::PipeEnd> OpenTowardsAgent() {
    auto [agent_end, relay_end] = transport::MakePipe();
    {
      std::lock_guard lock(mu_);
      ends_.push_back(agent_end);
    }
    inbound_.Send(agent_end);
    return relay_end;
  }

  int Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  Handler handler_;
  std::mutex mu_;
  Signal done_;
  Chan<std::shared_ptr<transport::PipeEnd>> inbound_{16};
  std::vector<std::shared_ptr<transport::PipeEnd>> ends_;
  std::vector<std::thread> tasks_;
  int opened_ = 0;
};

}  // namespace vonra::agent::testing
