#include "transport/bridge.h"

#include <array>

#include "base/chan.h"
#include "base/task.h"

namespace vonra::transport {
namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;

// Copies until `from` ends or fails, or a write to `to` fails; errors end the
// copy silently.
void copy(Stream& from, Stream& to) {
  std::array<char, kCopyBuffer> buf{};
  for (;;) {
    auto n = from.Read(buf);
    if (!n) return;
    if (!to.Write(std::string_view(buf.data(), *n))) return;
  }
}

}  // namespace

Result<void> BridgeUntilFirstEnds(const std::shared_ptr<Stream>& a,
                                  const std::shared_ptr<Stream>& b) {
  // Room for both tokens, so that neither copy task ever blocks on it; the
  // tasks hold the streams and the queue, and the one still running when
  // this returns finishes on its own.
  auto done = std::make_shared<Chan<bool>>(2);
  for (bool forward : {true, false}) {
    auto started = StartTask([a, b, done, forward] {
      if (forward) {
        copy(*a, *b);
      } else {
        copy(*b, *a);
      }
      done->Send(true);
    });
    if (!started) {
      a->Reset();
      b->Reset();
      return Fail(started.error());
    }
  }
  (void)done->Recv();
  return Ok();
}

}  // namespace vonra::transport
