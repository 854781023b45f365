// The devstack front door's request head parser on arbitrary heads. A head
// that parses has a method without blanks, a target, one field per line after
// the request line, and names that are not empty, hold no colon and do not
// start with a blank, and Header() finds each of them.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "fuzz_support.h"
#include "http1/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  using fuzz::Require;
  const std::string_view head = fuzz::AsText(data, size);
  auto request = http1::ParseHead(head);
  if (!request) return 0;

  Require(!request->method.empty() && request->method.find(' ') == std::string::npos,
          "a method is one word");
  Require(!request->target.empty(), "a target is not empty");
  std::size_t lines = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    ++lines;
  }
  Require(request->headers.size() == lines, "each line after the request line is one field");
  for (const auto& [name, value] : request->headers) {
    Require(!name.empty() && name.find(':') == std::string::npos, "a field name has no colon");
    Require(name.front() != ' ' && name.front() != '\t', "a field name starts with no blank");
    Require(TrimBlanks(value) == value, "a field value is trimmed");
    const std::string* found = request->Header(name);
    Require(found != nullptr, "every field is found by its name");
  }
  return 0;
}
