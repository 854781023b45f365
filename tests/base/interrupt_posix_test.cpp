// Requests to stop held back while work cleans up: real signals raised in
// this process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "base/interrupt.h"

namespace vonra {
namespace {

using Handler = void (*)(int);

Handler handlerOf(int sig) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

extern "C" void testHandler(int) {}

TEST(InterruptCatcher, RecordsEachRequestAndPutsThePreviousHandlingBack) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const Handler before = ::signal(sig, testHandler);
    {
      InterruptCatcher catcher;
      EXPECT_FALSE(InterruptCaught());
      ::raise(sig);  // would end the process without the catcher
      EXPECT_TRUE(InterruptCaught());
    }
    EXPECT_EQ(handlerOf(sig), testHandler);
    EXPECT_TRUE(InterruptCaught()) << "main still learns of it";
    ::signal(sig, before);
  }
  // A new catcher starts afresh.
  InterruptCatcher catcher;
  EXPECT_FALSE(InterruptCaught());
}

TEST(InterruptCatcher, LeavesAnIgnoredSignalIgnored) {
  // As under nohup: the hang-up was meant not to stop the program.
  const Handler before = ::signal(SIGHUP, SIG_IGN);
  {
    InterruptCatcher catcher;
    ::raise(SIGHUP);
    EXPECT_FALSE(InterruptCaught());
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  }
  ::signal(SIGHUP, before);
}

TEST(EndIfInterrupted, EndsAsTheSignalWouldHave) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          ::signal(sig, SIG_DFL);  // as a terminal starts a program
          {
            InterruptCatcher catcher;
            ::raise(sig);
          }
          EndIfInterrupted();
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), "");
  }
  // Nothing caught: it returns.
  EXPECT_EXIT(
      {
        { InterruptCatcher catcher; }
        EndIfInterrupted();
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace vonra
