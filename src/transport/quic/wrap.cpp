// WrapQUIC: the DeviceConn of a QUIC connection.
#include "transport/quic/quic.h"

namespace vonra::transport {
namespace {

// Adapts a QUICConnection to DeviceConn by forwarding each call. The shared_ptr keeps the
// connection alive as long as the wrapper exists.
class quicConn final : public DeviceConn {
 public:
  explicit quicConn(std::shared_ptr<QUICConnection> conn) : conn_(std::move(conn)) {}

  Result<std::shared_ptr<Stream>> AcceptStream(const Context& ctx) override {
    return conn_->AcceptStream(ctx);
  }
  // Closes with application error code 0 and an empty reason, and always reports success.
  Result<void> Close() override {
    conn_->CloseWithError(0, "");
    return Ok();
  }
  Signal& Done() override { return conn_->Done(); }
  Result<std::shared_ptr<Stream>> OpenStreamSync(const Context& ctx) override {
    return conn_->OpenStreamSync(ctx);
  }

 private:
  std::shared_ptr<QUICConnection> conn_;
};

}  // namespace

std::shared_ptr<DeviceConn> WrapQUIC(std::shared_ptr<QUICConnection> conn) {
  return std::make_shared<quicConn>(std::move(conn));
}

}  // namespace vonra::transport
