// vonra: the console program. Its entry only runs the command tree.
#include <cstdio>
#include <cstdlib>

#include "base/interrupt.h"
#include "base/os.h"
#include "cli/root.h"

int main(int argc, char** argv) {
  const int status = vonra::cli::Execute(argc, argv);
  // A command may return while tasks it started still run (the streams of a
  // connection the relay refused to keep, an ssh bridge's copy task): end
  // the process here, without running static destructors under them.
  std::fflush(nullptr);
  // A command that stopped for Ctrl+C or a signal (and cleaned up) ends the
  // way the signal would have ended it, so that whoever started it sees so.
  vonra::EndIfInterrupted();
  vonra::os::QuickExit(status);
}
