// A yamux server session whose peer sends the fuzzer's input as its frames.
//
// A session runs a reader, a writer and a watch thread of its own, so each
// run starts three threads. Runs stay reproducible because the peer's bytes and the calls
// made here never overlap in time:
//   1. the session starts over a PeerStream whose reads wait for a go-ahead,
//      and opens up to two streams towards the peer (ids 2 and 4), which the
//      input may then acknowledge, fill, close or reset;
//   2. the input is let in; the reader takes it frame by frame until it asks
//      for more than there is (it then waits in Read) or the session ends;
//   3. every stream the input opened is accepted, and every stream gets a few
//      bytes and our FIN (or, as the first byte asks, the accepted ones are
//      reset);
//   4. the session is closed; each stream gives up what it had buffered,
//      which must be a run of the bytes the input sent on its id;
//   5. the run ends only once the PeerStream is destroyed: the session's core
//      holds it, and the core goes with the last of its threads, so no thread
//      of one run is still working in the next.
// What the session wrote must be whole, well-formed frames.
//
// Starting and ending three threads per run costs speed (a few hundred runs a
// second under ASan, against many thousands for the parsers), but a session
// kept across runs would carry one input's streams into the next and make
// findings irreproducible, and driving the reader without its threads would
// need an entry point into the session that only fuzzing uses.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "fuzz_support.h"
#include "transport/yamux/frame.h"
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
  std::string written;    // what the session wrote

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
  Result<void> Write(std::string_view data) override {
    std::lock_guard lock(gate_->mu);
    gate_->written.append(data);
    return Ok();
  }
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
std::string drain(yamux::Stream& stream) {
  std::string got;
  char buf[4096];
  while (auto n = stream.Read(buf))
    got.append(buf, *n);
  return got;
}

// Frames as the reader splits them: a header, and a payload for data frames
// (cut short at the end of the bytes). `each` gets the header and payload.
template <typename Each>
void forEachFrame(std::string_view bytes, Each each) {
  while (bytes.size() >= yamux::kHeaderSize) {
    const yamux::Header h = yamux::DecodeHeader(bytes.data());
    bytes.remove_prefix(yamux::kHeaderSize);
    std::string_view payload;
    if (h.type == static_cast<std::uint8_t>(yamux::FrameType::kData)) {
      payload = bytes.substr(0, h.length);
      bytes.remove_prefix(payload.size());
    }
    each(h, payload);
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
  // the session refuse streams), how many bytes each read hands out, whether
  // we send a go-away before the peer speaks (its streams are then refused),
  // and whether the streams it opened are reset rather than answered.
  static constexpr std::size_t kBacklogs[] = {1, 2, 4, 256};
  static constexpr std::size_t kChunks[] = {1, 7, 12, 64 * 1024};
  transport::yamux::Config config;
  config.keep_alive = false;
  config.accept_backlog = kBacklogs[data[0] & 3];
  const std::size_t chunk = kChunks[(data[0] >> 2) & 3];
  const bool go_away = (data[0] & 0x10) != 0;
  const bool reset_accepted = (data[0] & 0x20) != 0;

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

    if (go_away) Require((*session)->GoAway().has_value(), "a go-away goes out");
    gate->Set(&Gate::released);
    Require(gate->Wait([&] { return gate->drained || gate->closed; }),
            "the reader takes the whole input or ends the session");

    const std::size_t opened = streams.size();
    while (auto accepted = (*session)->AcceptStream(now))
      streams.push_back(std::move(*accepted));
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (reset_accepted && i >= opened) {
        streams[i]->Reset();
      } else if (streams[i]->Write("pong")) {
        (void)streams[i]->Close();
      }
    }

    (void)(*session)->Close();
    // What each stream delivers is a run of what the peer sent on its id, in
    // order: a stream takes the data frames from its opening to its end, and
    // an id may be opened again after a reset.
    std::map<std::uint32_t, std::string> sent;
    fuzz::forEachFrame(fuzz::AsText(data + 1, size - 1),
                       [&](const fuzz::yamux::Header& h, std::string_view payload) {
                         sent[h.stream_id].append(payload);
                       });
    for (auto& stream : streams) {
      const std::string got = fuzz::drain(*stream);
      Require(sent[stream->StreamID()].find(got) != std::string::npos,
              "a stream delivers the peer's bytes for it, in order");
    }
  }
  // The session and its streams are released; its threads end on their own.
  Require(gate->Wait([&] { return gate->gone; }), "a closed session's threads end");

  // Everything the session wrote is whole, well-formed frames.
  std::size_t frames = 0;
  std::size_t framed = 0;
  fuzz::forEachFrame(gate->written, [&](const fuzz::yamux::Header& h, std::string_view payload) {
    Require(h.version == transport::yamux::kProtoVersion && h.type <= 3,
            "the session writes version 0 frames of known types");
    Require(h.type != 0 || payload.size() == h.length, "a data frame carries its length");
    ++frames;
    framed += transport::yamux::kHeaderSize + payload.size();
  });
  Require(frames > 0 && framed == gate->written.size(), "the session writes whole frames");
  return 0;
}
