// The manual pages vonra(1) and vonrad(1), written in roff (the man macros)
// from what the programs show themselves: vonra's command tree with its help
// texts, vonrad's option and explanation, the tray's menu, and the
// reference of environment variables, files and exit statuses
// (cli/reference.h). The build writes them with vonra-package-files; no
// text of theirs exists twice.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"

namespace vonra::manpage {

// vonra(1) for the tree below `root`, for the build's `version`.
std::string CommandPage(const cli::Command& root, std::string_view version);

// vonrad(1) for the build's `version`.
std::string DaemonPage(std::string_view version);

// `text` as roff text lines: backslashes and minus signs escaped, every
// character beyond ASCII written as a named or Unicode glyph (the page
// stays ASCII), and a line that would start with "." or "'" guarded so it
// is never read as a request.
std::string roffText(std::string_view text);

// A help text as roff paragraphs: blank lines separate paragraphs, and
// lines indented by blanks (examples, lists of commands) keep their lines
// and spacing.
std::string roffParagraphs(std::string_view text);

}  // namespace vonra::manpage
