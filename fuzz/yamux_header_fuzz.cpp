// yamux frame headers: any 12 bytes decode, and encoding the decoded header
// gives the same bytes back; a whole frame built from it starts with them.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "transport/yamux/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  using namespace vonra::transport::yamux;
  if (size < kHeaderSize) return 0;
  const char* raw = reinterpret_cast<const char*>(data);
  const Header h = DecodeHeader(raw);

  char encoded[kHeaderSize];
  EncodeHeader(h, encoded);
  fuzz::Require(std::memcmp(encoded, raw, kHeaderSize) == 0, "a header encodes as it was read");

  // The bytes after the header as a payload, when the header is a data frame
  // of that length.
  const std::string_view payload = fuzz::AsText(data + kHeaderSize, size - kHeaderSize);
  const std::string frame =
      EncodeFrame(static_cast<FrameType>(h.type), h.flags, h.stream_id, h.length, payload);
  fuzz::Require(h.version != kProtoVersion || frame.compare(0, kHeaderSize, raw, kHeaderSize) == 0,
                "a frame starts with its header");
  fuzz::Require(frame.size() == kHeaderSize + payload.size() &&
                    frame.compare(kHeaderSize, std::string::npos, payload) == 0,
                "a frame carries its payload after the header");
  const Header back = DecodeHeader(frame.data());
  fuzz::Require(back.type == h.type && back.flags == h.flags && back.stream_id == h.stream_id &&
                    back.length == h.length && back.version == kProtoVersion,
                "a built frame's header reads back");
  return 0;
}
