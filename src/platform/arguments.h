// The program's command-line arguments as the command tree reads them:
// UTF-8 text, whatever the system's own encoding of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vonra::platform {

// The arguments after the program's name. POSIX: argv as it is. Windows:
// read again from the wide command line (argv there is in the ANSI code page,
// which loses every character it cannot hold), split by the C runtime's
// rules.
std::vector<std::string> Arguments(int argc, char** argv);

namespace detail {
// The arguments after the program's name where the system keeps a better
// copy than argv (Windows: the wide command line); nothing where argv is
// the system's own, or where the copy cannot be had.
std::optional<std::vector<std::string>> SystemArguments();
}  // namespace detail

}  // namespace vonra::platform
