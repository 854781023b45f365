/*
 * Tests FirstByteWriter, which runs onFirst before passing each non-empty write to its sink w and
 * returns the sink's result unchanged. onFirst runs again on every such write, so keeping only the
 * first moment is up to the action, as the last test does with std::call_once.
 */
#include "sshclient/first_byte_writer.h"

#include <gtest/gtest.h>

#include <mutex>

namespace vonra::sshclient {
namespace {

TEST(FirstByteWriter, CallsOnFirstBeforeEveryNonEmptyWrite) {
  std::vector<std::string> events;
  FirstByteWriter w{.w = [&](std::string_view p) -> Result<std::size_t> {
                      events.push_back("write " + std::string(p));
                      return p.size();
                    },
                    .onFirst = [&] { events.push_back("first"); }};
  EXPECT_EQ(w.Write("").value(), 0u);
  EXPECT_EQ(w.Write("a").value(), 1u);
  EXPECT_EQ(w.Write("bc").value(), 2u);
  // The empty write reaches the sink with no onFirst call before it.
  EXPECT_EQ(events, (std::vector<std::string>{"write ", "first", "write a", "first", "write bc"}));
}

TEST(FirstByteWriter, PassesTheSinksResultOnUnchanged) {
  int calls = 0;
  FirstByteWriter short_write{.w = [](std::string_view) -> Result<std::size_t> { return 1; },
                              .onFirst = [&] { ++calls; }};
  EXPECT_EQ(short_write.Write("hello").value(), 1u);

  FirstByteWriter failing{.w = [](std::string_view) -> Result<std::size_t> {
                            return Fail(Error("write |1: broken pipe"));
                          },
                          .onFirst = [&] { ++calls; }};
  auto r = failing.Write("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write |1: broken pipe");
  // Both the short write and the failing write ran onFirst, so it fires before the sink's outcome
  // is known.
  EXPECT_EQ(calls, 2);

  FirstByteWriter no_action{.w = [](std::string_view p) -> Result<std::size_t> { return p.size(); },
                            .onFirst = nullptr};
  EXPECT_EQ(no_action.Write("abc").value(), 3u);
}

// The first-output time is taken once, however much output follows.
TEST(FirstByteWriter, OnceGuardedActionKeepsTheFirstMoment) {
  std::once_flag once;
  int moment = 0;
  int clock = 0;
  FirstByteWriter w{.w = [](std::string_view p) -> Result<std::size_t> { return p.size(); },
                    .onFirst = [&] { std::call_once(once, [&] { moment = clock; }); }};
  for (clock = 1; clock <= 3; ++clock)
    (void)w.Write("$ ");
  EXPECT_EQ(moment, 1);
}

}  // namespace
}  // namespace vonra::sshclient
