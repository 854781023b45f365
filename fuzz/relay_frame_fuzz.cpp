// The relay's frame reader over a stream that hands out the input a few bytes
// at a time. Every outcome of ReadFrame is predicted from the bytes left
// before the call (a body, end of stream, a cut-off frame, a prefix over the
// limit that is refused without reading on), and each body is decoded as the
// envelope and replies it may be. A second pass reads the same input with
// ReadMsg, which must see the same frames.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "wire/framing.h"
#include "wire/messages.h"

namespace vonra::fuzz {
namespace {

enum class Outcome { kBody, kEOF, kUnexpectedEOF, kTooLarge };

struct Expected {
  Outcome outcome;
  std::string_view body;  // for kBody
  std::size_t consumed;   // bytes the call reads
};

// What reading one frame from `rest` must give.
Expected predict(std::string_view rest) {
  if (rest.empty()) return {Outcome::kEOF, {}, 0};
  if (rest.size() < 4) return {Outcome::kUnexpectedEOF, {}, rest.size()};
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n = (n << 8) | static_cast<unsigned char>(rest[i]);
  if (n > wire::kMaxMessageSize) return {Outcome::kTooLarge, {}, 4};
  const std::string_view body = rest.substr(4);
  if (body.empty() && n > 0) return {Outcome::kEOF, {}, 4};
  if (body.size() < n) return {Outcome::kUnexpectedEOF, {}, rest.size()};
  return {Outcome::kBody, body.substr(0, n), 4 + std::size_t{n}};
}

void checkOutcome(const Result<std::string>& got, const Expected& want) {
  switch (want.outcome) {
    case Outcome::kBody:
      Require(got && *got == want.body, "a whole frame gives its body");
      return;
    case Outcome::kEOF:
      Require(!got && got.error().Is(kEOF) && !got.error().Is(kUnexpectedEOF),
              "a stream that ends between frames, or right after the prefix, gives EOF");
      return;
    case Outcome::kUnexpectedEOF:
      Require(!got && got.error().Is(kUnexpectedEOF), "a cut-off frame gives unexpected EOF");
      return;
    case Outcome::kTooLarge:
      Require(!got && got.error().Is(wire::kMessageTooLarge), "a prefix over the limit is refused");
      return;
  }
}

// Decodes a body as each record the protocol puts into a first frame or a
// reply frame.
void decodeBody(std::string_view body) {
  wire::Envelope envelope;
  if (json::Unmarshal(body, envelope)) {
    wire::RegisterResponse registered;
    (void)json::Unmarshal(envelope.Payload, registered);
  }
  wire::HeartbeatResponse heartbeat;
  (void)json::Unmarshal(body, heartbeat);
}

}  // namespace
}  // namespace vonra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  if (size == 0) return 0;
  // The first byte sets the most each read hands out: 1 to 16 bytes.
  const std::size_t chunk = data[0] % 16 + 1;
  const std::string_view input = fuzz::AsText(data + 1, size - 1);

  std::vector<bool> envelopes;  // per frame: whether its body is an envelope
  fuzz::InputStream frames(input, chunk);
  for (;;) {
    const std::string_view rest = frames.Rest();
    const fuzz::Expected want = fuzz::predict(rest);
    auto got = wire::ReadFrame(frames);
    fuzz::checkOutcome(got, want);
    fuzz::Require(frames.Rest().size() == rest.size() - want.consumed,
                  "the reader takes exactly the frame (the prefix alone when refused)");
    if (!got) break;
    fuzz::decodeBody(*got);
    wire::Envelope envelope;
    envelopes.push_back(json::Unmarshal(*got, envelope).has_value());
  }

  // ReadMsg: the same frames, each decoded; it stops at the first frame that
  // cannot be read or decoded.
  fuzz::InputStream messages(input, chunk);
  for (bool is_envelope : envelopes) {
    wire::Envelope envelope;
    auto read = wire::ReadMsg(messages, envelope);
    fuzz::Require(read.has_value() == is_envelope, "ReadMsg decodes what ReadFrame read");
    if (!read) return 0;
  }
  wire::Envelope envelope;
  fuzz::Require(!wire::ReadMsg(messages, envelope), "ReadMsg fails where ReadFrame failed");
  return 0;
}
