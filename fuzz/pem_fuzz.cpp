// PEM text block by block: the reader always moves forward and stays inside
// the text, and each block it finds, written out again with encodePEM, reads
// back as the same type and bytes.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "keystore/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  const std::string_view input = fuzz::AsText(data, size);
  std::string_view rest = input;
  for (;;) {
    const std::size_t before = rest.size();
    auto block = keystore::nextPEMBlock(rest);
    if (!block) break;
    fuzz::Require(rest.size() < before, "the reader moves forward");
    fuzz::Require(rest.empty() || rest.data() + rest.size() == input.data() + size,
                  "what is left is the end of the text");
    fuzz::Require(block->type.find('\n') == std::string::npos, "a block's type is one line");

    // An empty block whose type holds a colon reads its END line as a header
    // line and is not found again, in Go's reader as in ours.
    if (block->bytes.empty() && block->type.find(':') != std::string::npos) continue;
    const std::string text = keystore::encodePEM(block->type, block->bytes);
    std::string_view again = text;
    auto back = keystore::nextPEMBlock(again);
    fuzz::Require(
        back && back->type == block->type && back->bytes == block->bytes && !back->has_headers,
        "an encoded block reads back the same");
    fuzz::Require(again.empty(), "an encoded block is read whole");
  }
  return 0;
}
