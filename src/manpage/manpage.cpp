#include "manpage/manpage.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "base/text.h"
#include "cli/reference.h"
#include "daemon/command_line.h"
#include "daemon/explain.h"
#include "tray/tray.h"

namespace vonra::manpage {
namespace {

// A macro argument: in double quotes, a double quote inside written as
// two.
std::string quotedArgument(std::string_view text) {
  std::string out = "\"";
  for (char c : roffText(text)) {
    if (c == '"') {
      out += "\"\"";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The page's header: name, section, an empty date (the page is the same
// for every build of a version), the source and the manual's name.
std::string header(std::string_view name, std::string_view version) {
  std::string upper(name);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return fmt::format(
      ".\\\" Written by vonra-package-files from the programs' own texts.\n"
      ".TH {} 1 \"\" \"vonra {}\" \"User Commands\"\n"
      // Words as the programs write them: no hyphenation.
      ".nh\n",
      upper, roffText(version));
}

// A table of the reference as tagged paragraphs: the name in bold (or
// italics for a file), its text below.
std::string entries(std::string_view section, const auto& table, std::string_view font) {
  std::string out = fmt::format(".SH {}\n", section);
  for (const cli::ReferenceEntry& entry : table) {
    out += fmt::format(".TP\n.{} {}\n{}\n", font, quotedArgument(entry.name), roffText(entry.text));
  }
  return out;
}

}  // namespace

std::string roffText(std::string_view text) {
  std::string out;
  bool line_start = true;
  while (!text.empty()) {
    const Rune rune = DecodeRune(text);
    const auto c = static_cast<unsigned char>(text.front());
    text.remove_prefix(static_cast<std::size_t>(rune.size));
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (rune.size == 1 && c < 0x80) {
      if (c == '\\') {
        out += "\\e";
      } else if (c == '-') {
        out += "\\-";
      } else if (c == '\n' || (c >= 0x20 && c != 0x7f)) {
        out += static_cast<char>(c);
      }  // other control characters have no place on a page
      continue;
    }
    switch (rune.value) {
      case 0x2014:
        out += "\\(em";
        break;
      case 0x2026:
        out += "\\&.\\|.\\|.";
        break;
      default:
        out += fmt::format("\\[u{:04X}]", static_cast<std::uint32_t>(rune.value));
    }
  }
  return out;
}

std::string roffParagraphs(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  std::string out;
  bool in_paragraph = false;  // filled text of a paragraph has begun
  bool in_block = false;      // lines kept as they are (.nf)
  auto endBlock = [&] {
    if (in_block) out += ".fi\n.RE\n";
    in_block = false;
  };
  for (std::string_view line : lines) {
    if (line.find_first_not_of(' ') == std::string_view::npos) {
      endBlock();
      in_paragraph = false;
      continue;
    }
    if (line.starts_with("  ")) {
      if (!in_block) {
        if (!in_paragraph) out += ".PP\n";
        out += ".RS 2\n.nf\n";
        in_block = true;
        in_paragraph = true;
      }
      out += roffText(line.substr(2)) + "\n";
      continue;
    }
    endBlock();
    if (!in_paragraph) out += ".PP\n";
    in_paragraph = true;
    out += roffText(line) + "\n";
  }
  endBlock();
  return out;
}

namespace {

// One option as the tag of a paragraph: "-l, --user string".
std::string optionTag(const cli::Option& option) {
  std::string tag;
  if (option.shorthand != 0) tag += fmt::format("\\fB\\-{}\\fR, ", option.shorthand);
  tag += "\\fB\\-\\-" + roffText(option.name) + "\\fR";
  if (option.text != nullptr) tag += " \\fIstring\\fR";
  return tag;
}

void commandSection(const cli::Command& command, std::string& out) {
  const std::string usage =
      command.Parent() != nullptr ? command.Parent()->Path() + " " + command.use : command.use;
  out += fmt::format(".SS {}\n", quotedArgument(usage));
  out += roffParagraphs(command.long_text.empty() ? command.short_text : command.long_text);
  if (!command.aliases.empty()) {
    std::string aliases;
    for (const std::string& alias : command.aliases)
      aliases += (aliases.empty() ? "" : ", ") + alias;
    out += ".PP\nAliases: " + roffText(aliases) + ".\n";
  }
  bool listed = false;
  for (const cli::Option& option : cli::ListedOptions(command)) {
    if (option.name == "help") continue;  // every command has it; said once
    if (!listed) out += ".PP\nFlags:\n";
    listed = true;
    std::string usage_text = option.usage;
    if (option.text != nullptr && !option.default_text.empty()) {
      usage_text += fmt::format(" (default {})", Quote(option.default_text));
    }
    out += fmt::format(".TP\n{}\n{}\n", optionTag(option), roffText(usage_text));
  }
  for (const cli::Command* child : cli::ListedChildren(command))
    commandSection(*child, out);
}

}  // namespace

std::string CommandPage(const cli::Command& root, std::string_view version) {
  std::string out = header(root.Name(), version);
  out += fmt::format(".SH NAME\n{} \\- {}\n", roffText(root.Name()), roffText(root.short_text));
  out += fmt::format(".SH SYNOPSIS\n.B {}\n.I command\n.RI [ flags ]\n.I [arguments]\n",
                     roffText(root.Name()));
  out += ".SH DESCRIPTION\n" + roffParagraphs(root.long_text);
  out += fmt::format(
      ".PP\nEvery command answers to \\fB\\-h\\fR and \\fB\\-\\-help\\fR with its help; "
      "\\fB{0} help\\fR \\fIcommand\\fR prints the same.\n",
      roffText(root.Name()));
  out += ".SH COMMANDS\n";
  for (const cli::Command* child : cli::ListedChildren(root))
    commandSection(*child, out);
  out += entries("ENVIRONMENT", cli::kEnvironment, "B");
  out += entries("FILES", cli::kFiles, "I");
  out += entries("EXIT STATUS", cli::kExitStatuses, "B");
  out += ".SH SEE ALSO\n.BR vonrad (1),\n.BR ssh (1),\n.BR systemctl (1)\n";
  return out;
}

std::string DaemonPage(std::string_view version) {
  std::string out = header("vonrad", version);
  out += ".SH NAME\nvonrad \\- the vonraio agent in the background, under a tray icon\n";
  out += fmt::format(".SH SYNOPSIS\n.B vonrad\n.B \\-\\-{}\n.I file\n",
                     roffText(daemon::kLogFileOption));
  out += roffParagraphs(
             "vonrad runs the agent of 'vonra up' without a terminal: everything it\n"
             "prints goes to the log file, and a tray icon (a StatusNotifierItem) shows\n"
             "whether the agent is connected. The login registration of 'vonra install'\n"
             "starts it; one agent runs per user session.\n"
             "\n"
             "Started without a log file, it only explains itself, on standard error and\n"
             "as a desktop notification:\n") +
         ".RS 2\n.nf\n" + roffText(daemon::explanation()) + "\n.fi\n.RE\n";
  // The heading goes before the text above it; roffParagraphs began with .PP.
  out.insert(out.find(".PP"), ".SH DESCRIPTION\n");
  out += fmt::format(
      ".SH OPTIONS\n.TP\n\\fB\\-\\-{0}\\fR \\fIfile\\fR, \\fB\\-{0}\\fR \\fIfile\\fR\n{1}.\n",
      roffText(daemon::kLogFileOption), roffText(daemon::kLogFileUsage));
  out += ".SH MENU\n";
  for (const tray::MenuItem& item : tray::initialLook(version).menu) {
    if (!item.enabled || item.title.empty()) continue;
    out += fmt::format(".TP\n.B {}\n{}.\n", quotedArgument(item.title), roffText(item.tooltip));
  }
  out += entries("ENVIRONMENT", cli::kEnvironment, "B");
  out += entries("FILES", cli::kFiles, "I");
  out += entries("EXIT STATUS", cli::kDaemonExitStatuses, "B");
  out += ".SH SEE ALSO\n.BR vonra (1)\n";
  return out;
}

}  // namespace vonra::manpage
