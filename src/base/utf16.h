// UTF-16, the text of Windows' wide functions (the console's among them),
// made from and turned back into the UTF-8 the program works in. Portable
// code, so the conversions are the same and tested everywhere; the pieces
// kinds keep a character that is split between two writes or two reads
// whole instead of turning its halves into replacement characters.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

namespace vonra {

// Each byte that is not part of valid UTF-8 becomes U+FFFD; characters past
// the basic plane become surrogate pairs.
std::u16string UTF16FromUTF8(std::string_view text);
// Each unpaired surrogate becomes U+FFFD.
std::string UTF8FromUTF16(std::u16string_view text);

// The length of the start of `text` that ends with a whole character: an
// incomplete but so far valid sequence at the very end (at most 3 bytes) is
// left out. Bytes that can never become valid count as whole (they stand for
// U+FFFD).
std::size_t WholeUTF8Prefix(std::string_view text);

// UTF-8 handed over in pieces (one per write), converted piece by piece: the
// incomplete character at the end of a piece waits for the next one.
class UTF16FromUTF8Pieces {
 public:
  std::u16string Convert(std::string_view piece);

 private:
  std::string tail_;  // at most 3 bytes
};

// UTF-16 handed over in pieces (one per read): a high surrogate at the end
// of a piece waits for its low half in the next one.
class UTF8FromUTF16Pieces {
 public:
  std::string Convert(std::u16string_view piece);
  // What is left at the end of the input (a lone high surrogate: U+FFFD).
  std::string Finish();

 private:
  std::u16string tail_;  // at most 1 unit
};

// A stream buffer that reads UTF-16 text from `source` (a console: one read
// a call, nothing at the end of input or on an error) and gives it as
// UTF-8, so that std::getline and >> read what the user typed in any
// language.
class UTF8FromUTF16Buf final : public std::streambuf {
 public:
  using Source = std::function<std::optional<std::u16string>()>;
  explicit UTF8FromUTF16Buf(Source source) : source_(std::move(source)) {}

 protected:
  int_type underflow() override;

 private:
  Source source_;
  UTF8FromUTF16Pieces pieces_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace vonra
