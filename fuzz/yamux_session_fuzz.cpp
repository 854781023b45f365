// A yamux server session whose peer sends the fuzzer's input as its frames.
//
// A session runs a reader and a writer thread of its own, so each run starts
// two threads. Runs stay reproducible because the peer's bytes and the calls
// made here never overlap in time:
//   1. the session starts over a PeerStream whose reads wait for a go-ahead,
//      and opens up to two streams towards the peer (ids 2 and 4), which the
//      input may then acknowledge, fill, close or reset;
//   2. the input is let in; the reader takes it frame by frame until it asks
//      for more than there is (it then waits in Read) or the session ends;
//   3. every stream the input opened is accepted, and every stream gets a few
//      bytes and our FIN;
//   4. the session is closed; each stream gives up what it had buffered;
//   5. the run ends only once the PeerStream is destroyed: the session's core
//      holds it, and the core goes with the last of its threads, so no thread
//      of one run is still working in the next.
// The writer's frames are dropped. Threads cost speed (a few thousand runs a
// second rather than hundreds of thousands), but a session kept across runs
// would carry one input's streams into the next and make findings
// irreproducible, and driving the reader without its threads would need an
// entry point into the session that only fuzzing uses.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "fuzz_support.h"
#include "transport/yamux/session.h"

namespace vonra::fuzz {
namespace {

using namespace std::chrono_literals;
namespace yamux = transport::yamux;

// Most a step may take before the run counts as hung.
constexpr auto kStepLimit = 10s;

// Where the harness and the session's reader meet.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // the input may be read
  bool drained = false;   // the reader asked for more than the input holds
  bool closed = false;    // the session closed the byte stream
  bool gone = false;      // the byte stream was destroyed

  // Waits until `pred` holds; false after kStepLimit.
  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kStepLimit, pred);
  }
  void Set(bool Gate::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }
};

// The session's byte stream: the peer's frames are the input, handed out at
// most `chunk` bytes a read; what the session writes is dropped. At the end
// of the input a read waits until the session closes the stream, so the
// reader stays parked while streams are accepted and written.
class PeerStream final : public transport::Stream {
 public:
  PeerStream(std::string_view input, std::size_t chunk, std::shared_ptr<Gate> gate)
      : input_(input), chunk_(chunk), gate_(std::move(gate)) {}
  ~PeerStream() override { gate_->Set(&Gate::gone); }

  Result<std::size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(gate_->mu);
    gate_->cv.wait(lock, [&] { return gate_->released || gate_->closed; });
    if (!input_.empty() && !gate_->closed) {
      const std::size_t n = std::min({buf.size(), chunk_, input_.size()});
      std::copy_n(input_.data(), n, buf.data());
      input_.remove_prefix(n);
      return n;
    }
    gate_->drained = true;
    gate_->cv.notify_all();
    gate_->cv.wait(lock, [&] { return gate_->closed; });
    return Fail(Error(kEOF));
  }
  Result<void> Write(std::string_view) override { return Ok(); }
  Result<void> Close() override {
    gate_->Set(&Gate::closed);
    return Ok();
  }

 private:
  std::string_view input_;  // read by the session's reader thread only
  const std::size_t chunk_;
  const std::shared_ptr<Gate> gate_;
};

// Reads what a stream of a closed session still holds.
void drain(yamux::Stream& stream) {
  char buf[4096];
  while (stream.Read(buf)) {
  }
}

}  // namespace
}  // namespace vonra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  using fuzz::Gate;
  using fuzz::Require;
  if (size == 0) return 0;
  // The first byte: the accept backlog (1, 2, 4 or 256: a small one makes
  // the session refuse streams) and how many bytes each read hands out.
  static constexpr std::size_t kBacklogs[] = {1, 2, 4, 256};
  static constexpr std::size_t kChunks[] = {1, 7, 12, 64 * 1024};
  transport::yamux::Config config;
  config.keep_alive = false;
  config.accept_backlog = kBacklogs[data[0] & 3];
  const std::size_t chunk = kChunks[(data[0] >> 2) & 3];

  auto gate = std::make_shared<Gate>();
  {
    auto session = transport::yamux::Session::Server(
        std::make_shared<fuzz::PeerStream>(fuzz::AsText(data + 1, size - 1), chunk, gate), config);
    Require(session.has_value(), "a server session starts");
    // A context that has ended: opening and accepting never wait for the
    // peer, they take what is there.
    auto [now, cancel] = Context::Background().WithCancel();
    cancel();

    std::vector<std::shared_ptr<transport::yamux::Stream>> streams;
    for (std::size_t i = 0; i < std::min<std::size_t>(2, config.accept_backlog); ++i) {
      auto opened = (*session)->OpenStream(now);
      Require(opened.has_value(), "a stream opens before the peer has said anything");
      streams.push_back(std::move(*opened));
    }

    gate->Set(&Gate::released);
    Require(gate->Wait([&] { return gate->drained || gate->closed; }),
            "the reader takes the whole input or ends the session");

    while (auto accepted = (*session)->AcceptStream(now))
      streams.push_back(std::move(*accepted));
    for (auto& stream : streams) {
      if (stream->Write("pong")) (void)stream->Close();
    }

    (void)(*session)->Close();
    for (auto& stream : streams)
      fuzz::drain(*stream);
  }
  // The session and its streams are released; its threads end on their own.
  Require(gate->Wait([&] { return gate->gone; }), "a closed session's threads end");
  return 0;
}
