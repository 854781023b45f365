// The client side: DialQUIC, the event loop of a client connection, and the
// public QUICConnection over a Core.
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "transport/quic/core.h"
#include "transport/quic/quic.h"

namespace vonra::transport {

using quic::Core;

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

timespec Timeout(ngtcp2_tstamp expiry) {
  ngtcp2_tstamp now = Now();
  ngtcp2_tstamp wait = expiry > now ? expiry - now : 0;
  return timespec{static_cast<time_t>(wait / 1'000'000'000),
                  static_cast<long>(wait % 1'000'000'000)};
}

// The one thread of a client connection: it owns the socket and the wake
// descriptor and ends once the connection has.
void ClientLoop(std::shared_ptr<Core> core, int fd, int wake_fd) {
  Receiver receiver;
  while (!core->Finished()) {
    ngtcp2_tstamp expiry = core->Expiry();
    timespec ts = Timeout(expiry);
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    ppoll(fds, 2, expiry == UINT64_MAX ? nullptr : &ts, nullptr);
    if (fds[1].revents & POLLIN) DrainWakeFd(wake_fd);
    std::span<const Datagram> in;
    if (fds[0].revents & (POLLIN | POLLERR)) {
      auto got = receiver.Receive(fd);
      if (!got) {
        // An ICMP refusal before the handshake means nobody listens there;
        // afterwards it is a passing fault that QUIC rides out.
        if (!core->Established()) core->Abort(got.error());
      } else {
        in = *got;
      }
    }
    core->Run(in);
  }
  close(fd);
  close(wake_fd);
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

  auto fd = quic::OpenUDP(remote->storage.ss_family, nullptr, &*remote);
  if (!fd) return fail(fd.error());
  auto local = quic::LocalAddress(*fd);
  auto wake_fd = quic::OpenWakeFd();
  if (!local || !wake_fd) {
    close(*fd);
    if (wake_fd) close(*wake_fd);
    return fail(!local ? local.error() : wake_fd.error());
  }

  quic::CoreOptions options;
  options.fd = *fd;
  options.connected = true;
  options.local = *local;
  options.remote = *remote;
  options.settings = settings;
  options.creds = *creds;
  options.tls = std::move(*session);
  options.wake = [wfd = *wake_fd] { quic::WakeFd(wfd); };
  auto core = Core::NewClient(std::move(options));
  if (!core) {
    close(*fd);
    close(*wake_fd);
    return fail(core.error());
  }
  std::thread(quic::ClientLoop, *core, *fd, *wake_fd).detach();

  if (auto ok = (*core)->WaitEstablished(ctx); !ok) {
    (*core)->Close(0, "");
    return fail(ok.error());
  }
  return std::make_shared<QUICConnection>(*core);
}

// ---------------------------------------------------------- QUICConnection

QUICConnection::QUICConnection(std::shared_ptr<quic::Core> core) : core_(std::move(core)) {}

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
