#include "agent/ssh_bridge.h"

#include <array>
#include <chrono>
#include <thread>

#include "base/chan.h"
#include "base/env.h"
#include "base/log.h"
#include "base/net.h"
#include "services/dial.h"

namespace vonra::agent {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr std::size_t kCopyBuffer = 32 * 1024;

// Copies until `from` ends or fails, or a write to `to` fails; errors end the
// copy silently (the bridge's end is logged once, by the waiting task).
void copy(transport::Stream& from, transport::Stream& to) {
  std::array<char, kCopyBuffer> buf;
  for (;;) {
    auto n = from.Read(buf);
    if (!n) return;
    if (!to.Write(std::string_view(buf.data(), *n))) return;
  }
}

}  // namespace

void handleSSHRequest(const std::shared_ptr<transport::Stream>& stream) {
  std::string address = Getenv("VONRA_SSH_ADDR").value_or("");
  if (address.empty()) address = "localhost:22";

  auto target = SplitHostPort(address);
  Result<std::shared_ptr<transport::SocketStream>> local =
      target ? services::DialTimeout(target->host, target->port, kDialTimeout)
             : Result<std::shared_ptr<transport::SocketStream>>(
                   Fail(Wrap("dial tcp", target.error())));
  if (!local) {
    Logf("[agent] ssh dial {}: {}", address, local.error());
    return;
  }
  std::shared_ptr<transport::SocketStream> conn = *local;
  Logf("[agent] ssh session started");

  // Room for both tokens, so that neither copy task ever blocks on it; the
  // tasks hold the stream, the connection and the queue, and the one still
  // running when the bridge returns finishes on its own.
  auto done = std::make_shared<Chan<bool>>(2);
  std::thread([stream, conn, done] {
    copy(*stream, *conn);
    done->Send(true);
  }).detach();
  std::thread([stream, conn, done] {
    copy(*conn, *stream);
    done->Send(true);
  }).detach();

  (void)done->Recv();
  Logf("[agent] ssh session ended");
  conn->Abort();
}

}  // namespace vonra::agent
