#include <fmt/format.h>

#include <algorithm>

#include "appreg/appreg.h"
#include "base/build_settings.h"
#include "base/text.h"

namespace vonra::appreg {

std::uint64_t dirSizeKB(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (const auto& entry : it) {
    std::error_code size_ec;
    if (!entry.is_regular_file(size_ec)) continue;  // a folder reports 0
    const auto size = entry.file_size(size_ec);
    if (!size_ec) total += size;
  }
  return total / 1024;
}

std::string shortcutText(std::string_view icon_file) {
  return fmt::format("[InternetShortcut]\r\nURL={}/dashboard\r\nIconFile={}\r\nIconIndex=0\r\n",
                     build::kDashboardURL, icon_file);
}

std::string shortcutIconPath(std::string_view long_path, std::string_view short_path,
                             const std::optional<std::string>& ansi_path) {
  const auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (ascii(long_path)) return std::string(long_path);
  if (!short_path.empty() && ascii(short_path)) return std::string(short_path);
  if (ansi_path) return *ansi_path;
  return std::string(long_path);
}

namespace {

// `text` as a desktop entry's string value: \\ for a backslash, \n, \t and
// \r for those control characters, \s for a blank at the start (values are
// trimmed); false for any other control character or text that is not
// UTF-8, which a desktop entry cannot hold.
bool appendValue(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Rune rune = DecodeRune(text.substr(i));
    if (rune.size == 1 && rune.value == kReplacementChar) return false;
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == ' ' && i == 0) {
      out += "\\s";
    } else if (rune.value < 0x20 || rune.value == 0x7f) {
      return false;
    } else {
      out.append(text.substr(i, static_cast<std::size_t>(rune.size)));
    }
    i += static_cast<std::size_t>(rune.size);
  }
  return true;
}

Result<std::string> desktopValue(std::string_view text) {
  std::string out;
  if (!appendValue(out, text)) {
    return Fail(
        Errorf("a desktop entry cannot hold {}: only UTF-8 text without control "
               "characters other than tab and line breaks",
               Quote(text)));
  }
  return out;
}

// Characters that make an argument of Exec need quoting: the reserved
// ones of the desktop entry rules, and a carriage return, so that no reader
// takes it for a line end.
constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";

}  // namespace

Result<std::string> desktopExec(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error("a desktop entry needs a program to run"));
  if (argv[0].find('=') != std::string::npos) {
    return Fail(Errorf("a desktop entry cannot run {}: a program's name may not contain \"=\"",
                       Quote(argv[0])));
  }
  std::string command;
  for (const std::string& arg : argv) {
    if (auto valid = desktopValue(arg); !valid) return Fail(valid.error());
    if (!command.empty()) command += ' ';
    const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    if (quote) command += '"';
    for (char c : arg) {
      if (c == '%') {
        command += "%%";  // a field code otherwise
      } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
        command += '\\';
        command += c;
      } else {
        command += c;
      }
    }
    if (quote) command += '"';
  }
  // The quoting is undone after the value's own escapes: a backslash of it
  // is written twice.
  return desktopValue(command);
}

Result<std::string> desktopEntryText(std::string_view version, std::string_view icon) {
  auto exec = desktopExec({"xdg-open", std::string(build::kDashboardURL) + "/dashboard"});
  if (!exec) return Fail(exec.error());
  auto comment =
      desktopValue(fmt::format("Your machine, reachable through vonraio (agent {})", version));
  if (!comment) return Fail(comment.error());
  auto icon_name = desktopValue(icon);
  if (!icon_name) return Fail(icon_name.error());
  auto marker = desktopValue(version);
  if (!marker) return Fail(marker.error());
  // Type=Link would be the natural form, but application menus list only
  // Type=Application entries: opening the dashboard through xdg-open is.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=vonraio\n"
      "GenericName=vonraio dashboard\n"
      "Comment={}\n"
      "Exec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "Categories=Network;\n"
      "X-Vonraio-Version={}\n",
      *comment, *exec, *icon_name, *marker);
}

}  // namespace vonra::appreg
