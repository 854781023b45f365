/*
 * Adapts one QUIC stream to the application's Stream interface: each call forwards to the shared
 * connection core together with the stream's state, so the handle holds no protocol logic of its
 * own. Shared ownership keeps both the core and the state alive as long as the handle lives. The
 * destructor hands the state back to the core through Abandon.
 */
#include "transport/quic/stream_handle.h"

#include "transport/quic/connection_core.h"

namespace vonra::transport::quic {
namespace {

class StreamHandle final : public Stream {
 public:
  StreamHandle(std::shared_ptr<QUICConnectionCore> core, std::shared_ptr<StreamState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  // Runs on every drop, finished or not. Abandon and Reset get the shared pointer itself, while
  // the data calls pass only a reference.
  ~StreamHandle() override { core_->Abandon(state_); }

  Result<std::size_t> Read(std::span<char> buf) override {
    // An empty buffer returns 0 at once without reaching the core.
    if (buf.empty()) return 0;
    return core_->Read(*state_, buf);
  }
  Result<void> Write(std::string_view data) override {
    // A single write is passed as a one-piece gather list, so Write and WriteV share the core's
    // one path. The span points at the local `data`, which is valid only for this call.
    return core_->Write(*state_, std::span<const std::string_view>(&data, 1));
  }
  Result<void> WriteV(std::span<const std::string_view> pieces) override {
    return core_->Write(*state_, pieces);
  }
  Result<void> Close() override { return core_->CloseWrite(*state_); }
  void Reset() override { core_->Reset(state_); }
  bool Abandoned() const override { return core_->StreamAbandoned(*state_); }

 private:
  std::shared_ptr<QUICConnectionCore> core_;
  std::shared_ptr<StreamState> state_;
};

}  // namespace

std::shared_ptr<Stream> MakeStreamHandle(std::shared_ptr<QUICConnectionCore> core,
                                         std::shared_ptr<StreamState> state) {
  return std::make_shared<StreamHandle>(std::move(core), std::move(state));
}

}  // namespace vonra::transport::quic
