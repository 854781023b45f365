// Requests to stop that come from outside the process — SIGINT (Ctrl+C),
// SIGTERM and SIGHUP on POSIX; Ctrl+C, Ctrl+Break, the console window
// closing, logoff and shutdown on Windows — held back while work runs that
// must remove what it made: the request is only recorded, the work polls
// InterruptCaught() and stops, cleans up and returns, and the program's main
// then ends the way the request would have ended it (EndIfInterrupted).
#pragma once

#include "base/error.h"

namespace vonra {

// The work stopped because a request to stop came (InterruptCaught).
inline const ErrorKind kInterrupted{"interrupted"};

// While one lives, the requests are recorded instead of ending the process.
// One at a time. A request the process ignored when the catcher was made
// (SIGHUP under nohup) stays ignored. On POSIX the handler only stores the
// signal's number; on Windows the handler of a closing console waits (a few
// seconds at most, as the system allows) until the catcher is gone, since
// the system ends the process as soon as that handler returns.
class InterruptCatcher {
 public:
  InterruptCatcher();
  // Puts the previous handling back; a request recorded stays recorded.
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;
};

// Whether a request to stop came since the last InterruptCatcher was made.
bool InterruptCaught();

// When a request was caught, ends the process as that request would have
// ended it unhandled: the signal's default action on POSIX (so the parent
// sees "terminated by SIGTERM"), the status of an interrupted console
// program on Windows. Otherwise returns. For main, once output is flushed.
void EndIfInterrupted();

}  // namespace vonra
