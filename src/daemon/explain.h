// What vonrad says when it is started without a log file, by a double-click
// or by hand: that it has no window, where to see the machine, and which
// commands set it up. Windows shows it in a message box; elsewhere it goes to
// standard error and, when the session bus offers one, to a desktop
// notification.
#pragma once

#include <string>

namespace vonra::daemon {

inline constexpr const char* kExplanationCaption = "vonraio";

// The text, with the dashboard's origin and this platform's name of the
// console program.
std::string explanation();

// Shows the explanation and returns once it has been shown (Windows: when
// the user closes the box).
void explainNoWindow();

}  // namespace vonra::daemon
