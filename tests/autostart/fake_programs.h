// Fake system programs for the autostart tests: shell scripts first on PATH
// that record how they were called (one line per call in "<name>.calls", the
// arguments separated by "|") and answer as the real ones would, from
// "<name>.answer" (its output) and "<name>.status" (its exit status) when
// those files exist. A fake schtasks also keeps a copy of the file that
// follows /XML.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/temp_home.h"

namespace vonra::autostart::testing {

class FakePrograms {
 public:
  FakePrograms(support::TempHome& home, const std::vector<std::string>& names)
      : dir_(home.Root() / "fakebin") {
    std::filesystem::create_directories(dir_);
    for (const std::string& name : names) {
      const auto script = dir_ / name;
      std::ofstream(script) << "#!/bin/bash\n"
                               "d=\"$(dirname \"$0\")\"; n=\"$(basename \"$0\")\"\n"
                               "line=\"\"; for a in \"$@\"; do line+=\"$a|\"; done\n"
                               "echo \"$line\" >> \"$d/$n.calls\"\n"
                               "prev=\"\"; for a in \"$@\"; do\n"
                               "  if [ \"$prev\" = /XML ]; then cp \"$a\" \"$d/task.xml\"; fi\n"
                               "  prev=\"$a\"\n"
                               "done\n"
                               "key=\"$d/$n.${1#/}\"\n"
                               "[ -f \"$key.answer\" ] && cat \"$key.answer\"\n"
                               "[ -f \"$key.status\" ] && exit \"$(cat \"$key.status\")\"\n"
                               "exit 0\n";
      ::chmod(script.c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    home.Set("PATH", dir_.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  // What `name` answers when its first argument, without a leading slash,
  // is `verb` (Answer("schtasks", "Run", …) for "schtasks /Run …").
  void Answer(const std::string& name, const std::string& verb, const std::string& output,
              int status) {
    std::ofstream(dir_ / (name + "." + verb + ".answer")) << output;
    std::ofstream(dir_ / (name + "." + verb + ".status")) << status;
  }

  // Every call of `name`, its arguments joined by "|" (ending with one).
  std::vector<std::string> Calls(const std::string& name) const {
    return support::ReadLines(dir_ / (name + ".calls"));
  }

  std::string TaskXML() const { return support::ReadText(dir_ / "task.xml"); }

 private:
  std::filesystem::path dir_;
};

}  // namespace vonra::autostart::testing
