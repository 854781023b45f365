/*
 * Tests PEM block scanning and encoding from keystore/pem.h. The blocks helper calls nextPEMBlock
 * until it returns nothing, each call moving further through the view. It flattens every block to
 * its type, a +headers mark and its decoded bytes, so one vector comparison checks a whole scan.
 */
#include "keystore/pem.h"

#include <gtest/gtest.h>

#include <vector>

namespace vonra::keystore {
namespace {

// "TYPE=contents" for each block found, in order.
std::vector<std::string> blocks(std::string_view text) {
  std::vector<std::string> out;
  while (auto b = nextPEMBlock(text)) {
    out.push_back(b->type + (b->has_headers ? "+headers" : "") + "=" + b->bytes);
  }
  return out;
}

// A malformed block is skipped rather than ending the scan: a mismatched END type or bad Base64
// gives way to the next good block. Missing padding, a missing END or a BEGIN that is not at a
// line start yields nothing.
TEST(PEM, FindsWellFormedBlocksAndPassesOverTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain", "-----BEGIN A-----\nYWJj\n-----END A-----\n", {"A=abc"}},
      {"text around and between",
       "subject=CN x\n-----BEGIN A-----\nYQ==\n-----END A-----\nnotes\n"
       "-----BEGIN B C-----\nYWI=\n-----END B C-----",
       {"A=a", "B C=ab"}},
      {"CRLF and trailing blanks",
       "-----BEGIN A-----  \r\nYW\r\nJj\r\n-----END A----- \r\n",
       {"A=abc"}},
      {"empty block", "-----BEGIN A-----\n-----END A-----\n", {"A="}},
      {"headers",
       "-----BEGIN K-----\nProc-Type: 4,ENCRYPTED\n\nYQ==\n-----END K-----\n",
       {"K+headers=a"}},
      {"END of another type, then a good block",
       "-----BEGIN A-----\nYQ==\n-----END B-----\n-----BEGIN C-----\nYQ==\n-----END C-----\n",
       {"C=a"}},
      {"bad Base64, then a good block",
       "-----BEGIN A-----\nY!==\n-----END A-----\n-----BEGIN C-----\nYQ==\n-----END C-----\n",
       {"C=a"}},
      {"missing padding", "-----BEGIN A-----\nYQ\n-----END A-----\n", {}},
      {"no END", "-----BEGIN A-----\nYQ==\n", {}},
      {"BEGIN not at a line start", "x-----BEGIN A-----\nYQ==\n-----END A-----\n", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blocks(c.text), c.want);
  }
}

// Trace: 100 bytes are 33 groups of three plus one byte, which makes 136 Base64 characters: two
// lines of 64, then a final line of 8 ending in two padding characters. The output must also parse
// back to the same bytes.
TEST(PEM, EncodesInLinesOf64) {
  std::string bytes(100, '\xff');
  std::string pem = encodePEM("CERTIFICATE", bytes);
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n" +
                     std::string(64, '/') + "\n/////w==" + "\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(blocks(pem), std::vector<std::string>{"CERTIFICATE=" + bytes});
}

}  // namespace
}  // namespace vonra::keystore
