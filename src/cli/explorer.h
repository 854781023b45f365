// `vonra` is a console program: started by a double-click from the desktop
// shell, its window would flash and vanish before anyone could read it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vonra::cli {

// When the program was started from Explorer by a double-click rather than
// from a console, tells the user to run it from cmd.exe, waits 5 seconds so
// they can read it, and returns true: the program then ends with status 1.
// Returns false otherwise, and always elsewhere than on Windows.
// `arg_count` is the number of arguments after the program's name.
bool ExplainIfStartedFromExplorer(std::size_t arg_count);

// Whether a start is Explorer's double-click, which passes no arguments and
// leaves the program alone on a console of its own with Explorer as its
// parent. All three must hold: a program with a console of its own may
// equally have been started by the tray's update item, by the logon task or
// by Settings → Apps ("uninstall --yes"), and Programs and Features starts
// the uninstall entry from inside Explorer, but with arguments.
// `parent_image` is asked only when the other two hold (it takes a snapshot
// of the system's processes): the parent's image name or path, empty when
// unknown.
bool startedByDoubleClick(std::size_t arg_count, bool own_console,
                          const std::function<std::string()>& parent_image);

}  // namespace vonra::cli
