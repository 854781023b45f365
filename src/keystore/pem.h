// Reading PEM text block by block, the way the relay's and control plane's
// own tooling reads it: text between blocks is skipped, a block that is not
// well formed (mismatched END line, bad Base64) is passed over and the search
// goes on after its BEGIN line. Private to the keystore.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vonra::keystore {

struct PEMBlock {
  std::string type;          // the word(s) after "BEGIN ", e.g. "CERTIFICATE"
  bool has_headers = false;  // "Key: value" lines before the Base64 (encrypted keys carry these)
  std::string bytes;         // the decoded contents
};

// The next block of `rest`, which is advanced past it; nullopt when no block
// remains.
std::optional<PEMBlock> nextPEMBlock(std::string_view& rest);

// One block as PEM text: BEGIN line, Base64 in lines of 64, END line.
std::string encodePEM(std::string_view type, std::string_view bytes);

}  // namespace vonra::keystore
