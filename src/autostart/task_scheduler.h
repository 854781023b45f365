// The Windows mechanism: one Task Scheduler task per user, "vonraio", that
// runs the agent at logon as the user, without elevation, driven through
// `schtasks` (and `taskkill`/`tasklist` to stop the background program). The
// task definition goes to `schtasks` as an XML file in UTF-16LE with a byte
// order mark. Portable code: it only runs programs, so it is built and
// tested everywhere (with fake programs of those names first on PATH).
//
// schtasks words its messages and its Status column in the system's
// language, so nothing here reads them: outcomes are decided by exit codes,
// and the task's state by `schtasks /Query /FO CSV /V /NH`, whose columns
// stand in a fixed order and whose "Last Result" column is a number in any
// language. A failed /Run is no failure when the task's instance runs
// already; a failed /Delete is none when the query finds no task.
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

// The fields of one line of schtasks' CSV output: separated by commas,
// each in double quotes that may hold commas and doubled quotes.
std::vector<std::string> csvFields(std::string_view line);

// Whether the task's instance runs now, from the lines of
// `schtasks /Query /TN vonraio /FO CSV /V /NH` (one per trigger): its
// "Last Result" column, the seventh, reads 267009 (SCHED_S_TASK_RUNNING,
// 0x41301) from the moment an instance starts until it ends.
bool taskRunning(std::string_view query_output);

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
