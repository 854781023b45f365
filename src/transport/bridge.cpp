#include "transport/bridge.h"

#include <array>
#include <thread>

#include "base/chan.h"

namespace vonra::transport {
namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;

// Copies until `from` ends or fails, or a write to `to` fails; errors end the
// copy silently.
void copy(Stream& from, Stream& to) {
  std::array<char, kCopyBuffer> buf;
  for (;;) {
    auto n = from.Read(buf);
    if (!n) return;
    if (!to.Write(std::string_view(buf.data(), *n))) return;
  }
}

}  // namespace

void BridgeUntilFirstEnds(const std::shared_ptr<Stream>& a, const std::shared_ptr<Stream>& b) {
  // Room for both tokens, so that neither copy task ever blocks on it; the
  // tasks hold the streams and the queue, and the one still running when
  // this returns finishes on its own.
  auto done = std::make_shared<Chan<bool>>(2);
  std::thread([a, b, done] {
    copy(*a, *b);
    done->Send(true);
  }).detach();
  std::thread([a, b, done] {
    copy(*b, *a);
    done->Send(true);
  }).detach();
  (void)done->Recv();
}

}  // namespace vonra::transport
