#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace vonra {
namespace {

const ErrorKind kTestKind{"test kind"};
const ErrorKind kOtherKind{"other kind"};

TEST(Error, WrapPrefixesContextAndKeepsKindThroughChain) {
  Error e = Wrap("connect", Wrap("register", Error(kEOF)));
  EXPECT_EQ(e.Message(), "connect: register: EOF");
  EXPECT_TRUE(e.Is(kEOF));
  EXPECT_FALSE(e.Is(kUnexpectedEOF));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "register: EOF");
}

TEST(Error, WrappingKeepsWholeMessageAndCause) {
  Error cause(kTestKind, "open bundle.dpapi: no such file or directory");
  Error e = Error::Wrapping("load cert (" + cause.Message() + ") \u2014 run: vonra login", cause);
  EXPECT_EQ(e.Message(),
            "load cert (open bundle.dpapi: no such file or directory) \u2014 run: vonra login");
  EXPECT_TRUE(e.Is(kTestKind));
  EXPECT_FALSE(e.Is(kOtherKind));
}

TEST(Error, PlainErrorHasNoKindAndNoCause) {
  Error e = Errorf("bad port {}", 70000);
  EXPECT_EQ(e.Message(), "bad port 70000");
  EXPECT_EQ(e.Cause(), nullptr);
  EXPECT_FALSE(e.Is(kEOF));
}

[[nodiscard]] Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(Errorf("{} is odd", n));
  return n / 2;
}

TEST(Result, CarriesValueOrErrorAndChains) {
  EXPECT_EQ(*Half(8), 4);
  auto r = Half(8).and_then(Half).and_then(Half).and_then(Half);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "1 is odd");
}

}  // namespace
}  // namespace vonra
