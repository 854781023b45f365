// The client side: DialQUIC, the event loop of a client connection, and the
// public QUICConnection over a QUICConnectionCore.
#include "base/task.h"
#include "transport/quic/connection_core.h"
#include "transport/quic/quic.h"
#include "transport/quic/udp.h"

namespace vonra::transport {

using quic::QUICConnectionCore;

QUICSettings DefaultSettings() {
  return QUICSettings{};
}

QUICSettings AgentSettings() {
  QUICSettings s;
  s.max_idle_timeout = std::chrono::seconds(15);
  s.keep_alive = std::chrono::seconds(5);
  return s;
}

namespace quic {
namespace {

// The one thread of a client connection: it owns the socket and ends once
// the connection has.
void ClientLoop(const std::shared_ptr<QUICConnectionCore>& core,
                const std::shared_ptr<UDPSocket>& socket) {
  while (!core->Finished()) {
    std::span<const Datagram> in;
    if (socket->Wait(core->Expiry())) {
      auto got = socket->Receive();
      if (!got) {
        // An ICMP refusal before the handshake means nobody listens there;
        // afterwards it is a passing fault that QUIC rides out.
        if (!core->Established()) core->Abort(got.error());
      } else {
        in = *got;
      }
    }
    core->Run(in, SteadyNow(), *socket);
  }
}

}  // namespace
}  // namespace quic

Result<std::shared_ptr<QUICConnection>> DialQUIC(const Context& ctx, std::string_view address,
                                                 const TLSClientConfig& tls,
                                                 const QUICSettings& settings) {
  auto fail = [&](const Error& e) { return Fail(Wrap(fmt::format("quic dial {}", address), e)); };
  if (auto err = ctx.Err()) return fail(*err);
  auto host_port = quic::SplitHostPort(address);
  if (!host_port) return fail(host_port.error());
  auto& [host, port] = *host_port;
  auto remote = quic::Resolve(host, port);
  if (!remote) return fail(remote.error());

  auto creds = quic::MakeCredentials(tls.chain_der, tls.key_der, tls.roots_der);
  if (!creds) return fail(creds.error());
  auto session = quic::MakeClientSession(*creds, host, tls.alpn);
  if (!session) return fail(session.error());

  auto socket = quic::UDPSocket::Open(nullptr, &*remote);
  if (!socket) return fail(socket.error());

  quic::CoreOptions options;
  options.local = (*socket)->LocalAddress();
  options.remote = *remote;
  options.settings = settings;
  options.creds = *creds;
  options.tls = std::move(*session);
  // The socket outlives every call: the core calls this only while it has
  // not finished, under its lock, and the loop drops the socket only after
  // it has seen the core finished.
  options.wake = [s = socket->get()] { s->Wake(); };
  auto core = QUICConnectionCore::NewClient(std::move(options), quic::SteadyNow());
  if (!core) return fail(core.error());
  // The loop owns the socket; a task holds it through a shared pointer, as
  // a task's work must be copyable.
  std::shared_ptr<quic::UDPSocket> loop_socket = std::move(*socket);
  auto loop = StartTask([core = *core, loop_socket] { quic::ClientLoop(core, loop_socket); });
  if (!loop) {
    (*core)->Abort(loop.error());
    return fail(loop.error());
  }

  if (auto ok = (*core)->WaitEstablished(ctx); !ok) {
    (*core)->Close(0, "");
    return fail(ok.error());
  }
  return std::make_shared<QUICConnection>(*core);
}

// ---------------------------------------------------------- QUICConnection

QUICConnection::QUICConnection(std::shared_ptr<quic::QUICConnectionCore> core)
    : core_(std::move(core)) {}

QUICConnection::~QUICConnection() {
  core_->Close(0, "");
}

Result<std::shared_ptr<Stream>> QUICConnection::OpenStreamSync(const Context& ctx) {
  return core_->Open(ctx);
}

Result<std::shared_ptr<Stream>> QUICConnection::AcceptStream(const Context& ctx) {
  return core_->Accept(ctx);
}

void QUICConnection::CloseWithError(std::uint64_t code, std::string_view reason) {
  core_->Close(code, reason);
}

Signal& QUICConnection::Done() {
  return core_->Done();
}

std::optional<Error> QUICConnection::CloseReason() const {
  return core_->CloseReason();
}

std::string QUICConnection::ALPN() const {
  return core_->ALPN();
}

std::string QUICConnection::PeerCommonName() const {
  return core_->PeerCommonName();
}

std::string QUICConnection::RemoteAddress() const {
  return core_->RemoteAddress();
}

}  // namespace vonra::transport
