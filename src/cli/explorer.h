// `vonra` is a console program: started by a double-click from the desktop
// shell, its window would flash and vanish before anyone could read it.
#pragma once

namespace vonra::cli {

// When the program was started from Explorer rather than from a console,
// tells the user to run it from cmd.exe, waits 5 seconds so they can read
// it, and returns true: the program then ends with status 1. Returns false
// otherwise, and always elsewhere than on Windows.
bool ExplainIfStartedFromExplorer();

}  // namespace vonra::cli
