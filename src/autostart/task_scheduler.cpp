/*
 * Drives the Windows Task Scheduler through the schtasks program. Register writes a UTF-16 task
 * definition XML to a temporary file, has schtasks /Create read it, then deletes the file and any
 * legacy task names. The XML holds a logon trigger and an interactive, least-privilege principal
 * for the current account, with the program and its joined, escaped arguments as the action.
 * Registration and running state are read back from the verbose CSV listing of /Query, where the
 * running result code in Last Result marks a live instance; Start and Unregister recheck that
 * state when schtasks fails.
 */
#include "autostart/task_scheduler.h"

#include <chrono>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "base/utf16.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "process/process.h"

namespace vonra::autostart {
namespace {

// Empty or all-whitespace input returns early, so npos never reaches the length arithmetic.
std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

// SCHED_S_TASK_RUNNING, the last result of a task while an instance runs.
constexpr std::string_view kTaskRunningResult = "267009";
// Columns of the verbose CSV listing: "HostName", "TaskName", "Next Run
// Time", "Status", "Logon Mode", "Last Run Time", "Last Result", …
constexpr std::size_t kTaskNameColumn = 1;
// taskRunning skips rows with fewer than seven fields, so both column indices are in range
// whenever they are read.
constexpr std::size_t kLastResultColumn = 6;

process::RunResult schtasks(std::vector<std::string> args) {
  return process::Run(
      process::Command{.name = "schtasks", .args = std::move(args), .env = {}, .dir = {}});
}

// "%v: %s" of a failed run: the run's error and its trimmed output.
Error runError(std::string_view what, const process::RunResult& r) {
  // With no run error the middle part is empty, giving for example "schtasks run: : <output>".
  return Errorf("{}: {}: {}", what, r.error ? r.error->Message() : "", trimmed(r.output));
}

// Escapes the XML special characters, and tab, newline and carriage return as numeric references,
// so the parsed text keeps them exactly; all other bytes, UTF-8 sequences included, are copied
// unchanged.
std::string xmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct TaskState {
  bool registered = false;
  bool running = false;
};

// The task as Task Scheduler has it now; a query that fails means there is
// no task of that name for this user.
TaskState queryTask() {
  const process::RunResult r =
      schtasks({"/Query", "/TN", std::string(kTaskName), "/FO", "CSV", "/V", "/NH"});
  // Any failure, not only a missing task, reads as not registered and not running.
  if (!r.ok()) return TaskState{};
  return TaskState{.registered = true, .running = taskRunning(r.output)};
}

// Failures are ignored, so a legacy name that does not exist costs nothing.
void removeLegacyTasks() {
  for (const std::string& name : kLegacyTaskNames) {
    (void)schtasks({"/End", "/TN", name});
    (void)schtasks({"/Delete", "/TN", name, "/F"});
  }
}

}  // namespace

// Quotes only arguments that hold a space or a double quote, putting a backslash before each inner
// quote. Example: {"up", "a b"} gives up "a b"; an empty argument is written bare and vanishes
// from the line.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    std::string piece;
    if (a.find_first_of(" \"") != std::string::npos) {
      piece = "\"";
      for (char c : a) {
        if (c == '"') piece += '\\';
        piece += c;
      }
      piece += '"';
    } else {
      piece = a;
    }
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// A doubled quote inside quotes is one literal quote, a comma outside quotes starts a new field,
// and CR or LF outside quotes is dropped. Example: "a","b ""c""",d gives a, b "c" and d; an empty
// line gives one empty field.
std::vector<std::string> csvFields(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') {
        fields.back() += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != '\r' && c != '\n') {
      fields.back() += c;
    }
  }
  return fields;
}

// Scans each line, skipping notices and blank lines, and returns true at the first row for this
// task whose last result is the running code.
bool taskRunning(std::string_view query_output) {
  while (!query_output.empty()) {
    const std::size_t end = query_output.find('\n');
    const std::string_view line = query_output.substr(0, end);
    query_output.remove_prefix(end == std::string_view::npos ? query_output.size() : end + 1);
    const std::vector<std::string> fields = csvFields(line);
    if (fields.size() <= kLastResultColumn) continue;  // a blank line, a notice
    // The task's path in the scheduler's folders: "\vonraio".
    const std::string& name = fields[kTaskNameColumn];
    // Accepts the bare name or any scheduler path that ends in a backslash and the name.
    if (name != kTaskName && !name.ends_with("\\" + std::string(kTaskName))) continue;
    if (trimmed(fields[kLastResultColumn]) == kTaskRunningResult) return true;
  }
  return false;
}

// Starts with the little-endian byte order mark, then writes each UTF-16 code unit low byte first;
// a surrogate pair becomes two such units.
std::string utf16LE(std::string_view text) {
  std::string out = "\xFF\xFE";
  for (const char16_t u : UTF16FromUTF8(text)) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// The principal always gets a UserId element, even an empty one, while the logon trigger omits its
// UserId when the user is empty.
std::string taskDefinitionXML(const std::string& user, const std::string& program,
                              const std::vector<std::string>& args) {
  const std::string u = xmlEscape(user);
  const std::string arguments = joinArgs(args);
  std::string x;
  x += "<Task xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\" version=\"1.2\">\n";
  x += "  <RegistrationInfo>\n";
  x += "    <Description>Keeps this machine reachable through vonraio.</Description>\n";
  x += "  </RegistrationInfo>\n";
  x += "  <Triggers>\n";
  x += "    <LogonTrigger>\n";
  x += "      <Enabled>true</Enabled>\n";
  if (!user.empty()) x += "      <UserId>" + u + "</UserId>\n";
  x += "    </LogonTrigger>\n";
  x += "  </Triggers>\n";
  x += "  <Principals>\n";
  x += "    <Principal id=\"Author\">\n";
  x += "      <UserId>" + u + "</UserId>\n";
  x += "      <LogonType>InteractiveToken</LogonType>\n";
  x += "      <RunLevel>LeastPrivilege</RunLevel>\n";
  x += "    </Principal>\n";
  x += "  </Principals>\n";
  x += "  <Settings>\n";
  // While an instance runs, a new trigger or run request starts no second copy.
  x += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  x += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  x += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  x += "    <StartWhenAvailable>true</StartWhenAvailable>\n";
  x += "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n";
  x += "    <Enabled>true</Enabled>\n";
  x += "    <Hidden>false</Hidden>\n";
  // PT0S sets no execution time limit, so the long-running agent is not ended after a set period.
  x += "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n";
  x += "    <Priority>7</Priority>\n";
  x += "  </Settings>\n";
  x += "  <Actions Context=\"Author\">\n";
  x += "    <Exec>\n";
  x += "      <Command>" + xmlEscape(program) + "</Command>\n";
  if (!arguments.empty()) x += "      <Arguments>" + xmlEscape(arguments) + "</Arguments>\n";
  x += "    </Exec>\n";
  x += "  </Actions>\n";
  x += "</Task>";
  return x;
}

Result<std::string> writeTaskXML(const std::string& program, const std::vector<std::string>& args) {
  auto user = platform::AccountName();
  if (!user) return Fail(Wrap("current user", user.error()));
  const std::string xml = taskDefinitionXML(*user, program, args);
  // The declaration says UTF-16 to match the byte order mark and bytes that utf16LE produces.
  const std::string bytes = utf16LE("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + xml + "\n");
  auto path =
      WriteNewFile(platform::TempDir(), "vonra-task-", ".xml", bytes,
                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!path) return Fail(path.error());
  return path->lexically_normal().string();
}

Result<void> TaskScheduler::Register(const Launch& launch) {
  auto file = writeTaskXML(launch.program.string(), launch.args);
  if (!file) return Fail(file.error());
  // /F replaces an existing task of that name, so Install can run again over an earlier
  // registration.
  const process::RunResult r =
      schtasks({"/Create", "/TN", std::string(kTaskName), "/XML", *file, "/F"});
  std::error_code ec;
  // The file is removed before the result is checked, so a failed create leaves no definition
  // behind; removal errors are ignored.
  std::filesystem::remove(*file, ec);
  if (!r.ok()) return Fail(runError("schtasks create", r));
  // Legacy tasks go only after the new task exists; a failed create leaves them in place.
  removeLegacyTasks();
  return Ok();
}

Result<void> TaskScheduler::Start() {
  const process::RunResult r = schtasks({"/Run", "/TN", std::string(kTaskName)});
  if (r.ok()) return Ok();
  // Refused because an instance runs already: what was asked for holds.
  if (queryTask().running) return Ok();
  return Fail(runError("schtasks run", r));
}

void TaskScheduler::Stop() {
  (void)schtasks({"/End", "/TN", std::string(kTaskName)});
}

Result<void> TaskScheduler::Unregister() {
  // The task is ended and the daemon killed by image name before deletion; neither result is
  // checked.
  Stop();
  (void)process::Run(process::Command{
      .name = "taskkill", .args = {"/F", "/IM", "vonrad.exe"}, .env = {}, .dir = {}});
  removeLegacyTasks();
  const process::RunResult r = schtasks({"/Delete", "/TN", std::string(kTaskName), "/F"});
  if (r.ok()) return Ok();
  // Nothing was registered: there was nothing to delete.
  if (!queryTask().registered) return Ok();
  return Fail(runError("schtasks delete", r));
}

Status TaskScheduler::Query() {
  const TaskState state = queryTask();
  if (!state.registered) return Status{false, false, "not registered with Task Scheduler"};
  return Status{true, state.running,
                fmt::format("Task Scheduler task {}, starts at logon", Quote(kTaskName))};
}

void TaskScheduler::StopRunning() {
  Stop();
  (void)process::Run(process::Command{
      .name = "taskkill", .args = {"/F", "/IM", "vonrad.exe"}, .env = {}, .dir = {}});
  // The program file stays locked until the process has gone: wait for it,
  // about 3 s at most.
  for (int i = 0; i < 20; ++i) {
    const process::RunResult r =
        process::Run(process::Command{.name = "tasklist",
                                      .args = {"/FI", "IMAGENAME eq vonrad.exe", "/NH"},
                                      .env = {},
                                      .dir = {}});
    // Stops as soon as tasklist fails or its output no longer names the image; 20 polls 150 ms
    // apart bound the wait.
    if (!r.ok() || r.output.find("vonrad.exe") == std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

}  // namespace vonra::autostart
