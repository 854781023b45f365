#include "sshclient/local_bridge.h"

#include <array>
#include <thread>

#include "base/chan.h"

namespace vonra::sshclient {
namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;

// Copies until `from` ends or fails, or a write to `to` fails.
void copy(transport::Stream& from, transport::Stream& to) {
  std::array<char, kCopyBuffer> buf;
  for (;;) {
    auto n = from.Read(buf);
    if (!n) return;
    if (!to.Write(std::string_view(buf.data(), *n))) return;
  }
}

}  // namespace

void startLocalBridge(std::shared_ptr<transport::TCPListener> listener,
                      std::shared_ptr<transport::Stream> stream) {
  std::thread([listener = std::move(listener), stream = std::move(stream)] {
    auto accepted = listener->Accept();
    if (!accepted) {
      listener->Close();
      return;
    }
    std::shared_ptr<transport::SocketStream> local = *accepted;
    // Room for both tokens, so that neither copy task blocks on the queue;
    // the one still running when the first ends finishes on its own, when
    // its stream or socket fails.
    auto done = std::make_shared<Chan<bool>>(2);
    std::thread([stream, local, done] {
      copy(*local, *stream);
      done->Send(true);
    }).detach();
    std::thread([stream, local, done] {
      copy(*stream, *local);
      done->Send(true);
    }).detach();
    (void)done->Recv();
    // Only one local connection is ever served.
    local->Abort();
    listener->Close();
  }).detach();
}

}  // namespace vonra::sshclient
