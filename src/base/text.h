// Text in the forms Go's fmt and time packages print, which is how this
// system's messages and logs quote names, list services and show periods:
// Quote is %q, FormatList is %v of a list of strings, FormatDuration is a
// time.Duration's %s.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vonra {

// One character decoded from UTF-8. An invalid or truncated sequence, an
// encoded surrogate or a value past U+10FFFF gives U+FFFD with size 1, so
// each bad byte counts once; empty input gives size 0.
struct Rune {
  char32_t value;
  int size;
};
inline constexpr char32_t kReplacementChar = 0xFFFD;
Rune DecodeRune(std::string_view s);
// Appends the UTF-8 encoding of `r` (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Whether Go prints `r` as it is inside %q: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Unassigned code points other
// than the noncharacters count as printable.
bool IsPrint(char32_t r);

// "s" in double quotes with Go's escapes: \a \b \f \n \r \t \v, \" and \\,
// \xNN for other control bytes, DEL and each invalid UTF-8 byte, \uNNNN or
// \UNNNNNNNN for other unprintable characters.
std::string Quote(std::string_view s);

// `s` as it is when every character is printable (IsPrint, valid UTF-8), and
// Quote(s) otherwise: for outside text placed into a log line, which keeps
// its usual look yet can never carry a line break or a terminal control.
std::string QuoteUnprintable(std::string_view s);

// Whether `s` is valid UTF-8 throughout (DecodeRune finds no bad byte).
bool IsUTF8(std::string_view s);

// `s` with each byte that is not part of valid UTF-8 (DecodeRune) replaced
// by U+FFFD: for outside text handed to interfaces that refuse anything else
// (a D-Bus string).
std::string ValidUTF8(std::string_view s);

// `s` with its ASCII letters in lower case (schemes, host names), other
// bytes as they are.
std::string AsciiLower(std::string_view s);

// Whether `port` is a port as URLs write it: 1 to 5 digits, at most 65535.
bool IsPortNumber(std::string_view port);

// A list of strings as Go's %v prints it: "[a b]", "[]" when empty.
std::string FormatList(std::span<const std::string> items);

// A period as Go prints a time.Duration: "1h1m1s", "1m0s", "1.5s", "300ms",
// "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Whether `a` and `b` are equal ignoring ASCII case, as HTTP compares header
// names, codings and host names. Other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `s` without the blanks (spaces and tabs) at either end: the optional
// whitespace around an HTTP header value or list item.
std::string_view TrimBlanks(std::string_view s);

// Whether `r` is white space as Go's unicode.IsSpace has it: the ASCII
// blanks, tab, line feed, vertical tab, form feed and carriage return, and
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool IsSpace(char32_t r);
// `s` without white space (IsSpace) at either end, as Go's strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);
// The pieces of `s` between runs of white space (IsSpace), none empty, as
// Go's strings.Fields: "abc  name.zip\r" gives "abc" and "name.zip".
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace vonra
