// The Windows mechanism: one Task Scheduler task per user, "vonraio", that
// runs the agent at logon as the user, without elevation, driven through
// `schtasks` (and `taskkill`/`tasklist` to stop the background program). The
// task definition goes to `schtasks` as an XML file in UTF-16LE with a byte
// order mark. Portable code: it only runs programs, so it is built and
// tested everywhere (with fake programs of those names first on PATH).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "autostart/backend.h"

namespace vonra::autostart {

inline constexpr std::string_view kTaskName = "vonraio";
// Tasks of earlier versions, removed whenever the task is registered or
// unregistered.
inline const std::vector<std::string> kLegacyTaskNames = {"Vonra Agent"};

class TaskScheduler final : public Backend {
 public:
  [[nodiscard]] Result<void> Register(const Launch& launch) override;
  [[nodiscard]] Result<void> Start() override;
  void Stop() override;
  [[nodiscard]] Result<void> Unregister() override;
  Status Query() override;
  void StopRunning() override;
  std::string_view StartsWhen() const override { return "with Windows"; }
};

// The arguments as one command line: an argument with a blank or a double
// quote is put in double quotes with each double quote escaped by a
// backslash; others stand as they are (an empty one disappears); single
// blanks between them. Backslashes are never doubled.
std::string joinArgs(const std::vector<std::string>& args);

// FF FE, then `text` in UTF-16 little-endian (invalid UTF-8 as U+FFFD).
std::string utf16LE(std::string_view text);

// The task definition as indented XML (UTF-8), for the account `user`
// (DOMAIN\user), running `program` with `args`.
std::string taskDefinitionXML(const std::string& user, const std::string& program,
                              const std::vector<std::string>& args);

// Writes the definition file ("vonra-task-*.xml" in the temporary folder):
// the declaration line, the XML and a final line feed, all in UTF-16LE with
// a byte order mark. Returns its path; the caller deletes it.
[[nodiscard]] Result<std::string> writeTaskXML(const std::string& program,
                                               const std::vector<std::string>& args);

}  // namespace vonra::autostart
