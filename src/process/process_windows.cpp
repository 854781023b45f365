#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/wide_text.h"
#include "process/path_list.h"
#include "process/process.h"

namespace vonra::process {
namespace {

std::string systemText(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = text != nullptr ? text : L"";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.pop_back();
  }
  return UTF8FromWide(message);
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// One argument as the C runtime's command-line parser (CommandLineToArgvW)
// reads it back: quoted when it holds blanks or quotes or is empty,
// backslashes doubled only where they precede a quote.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(c);
    backslashes = 0;
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring upper(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return towupper(c); });
  return s;
}

std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return towlower(c); });
  return s;
}

// The inherited environment with `extra` laid over it, as the sorted,
// double-NUL-terminated block CreateProcessW takes. Names compare without
// regard to case, as Windows does.
std::wstring environmentBlock(const std::vector<std::string>& extra) {
  std::map<std::wstring, std::wstring> vars;  // upper-cased name -> "Name=value"
  auto add = [&](const std::wstring& entry) {
    // Entries such as "=C:=C:\dir" start with '='; their name runs to the next one.
    std::size_t eq = entry.find(L'=', 1);
    vars[upper(entry.substr(0, eq))] = entry;
  };
  if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1)
      add(p);
    FreeEnvironmentStringsW(block);
  }
  for (const std::string& entry : extra)
    add(WideFromUTF8(entry));
  std::wstring out;
  for (const auto& [name, entry] : vars) {
    out += entry;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

bool isExecutableFile(const std::filesystem::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// `path` itself when it carries an extension of PATHEXT, else with each of
// those extensions in turn, in lower case (as Go's LookPath adds them).
std::optional<std::filesystem::path> findExecutable(const std::filesystem::path& path) {
  std::vector<std::wstring> list;
  for (const std::string& ext :
       detail::SplitList(envOrDefault("PATHEXT", ".com;.exe;.bat;.cmd"), ';')) {
    if (!ext.empty()) list.push_back(lower(WideFromUTF8(ext)));
  }
  std::wstring own = lower(path.extension().wstring());
  if (!own.empty() && std::find(list.begin(), list.end(), own) != list.end()) {
    if (isExecutableFile(path)) return path;
  }
  for (const std::wstring& ext : list) {
    std::filesystem::path candidate = path;
    candidate += ext;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

struct Stdio {
  HANDLE in = nullptr;  // nullptr: this process's own
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  bool new_console = false;
};

// An inheritable copy of `h` for the child (closed once it has started).
HANDLE inheritable(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Starts `cmd`; its process handle goes into `process`.
[[nodiscard]] Result<void> spawn(const Command& cmd, const Stdio& stdio, Handle& process) {
  auto path = LookPath(cmd.name);
  if (!path) return Fail(path.error());

  std::wstring line = quoteArg(WideFromUTF8(cmd.name));
  for (const std::string& arg : cmd.args)
    line += L" " + quoteArg(WideFromUTF8(arg));
  std::wstring env;
  if (!cmd.env.empty()) env = environmentBlock(cmd.env);
  std::wstring dir = cmd.dir.wstring();

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  // Only the three standard handles reach the child, never whatever else
  // this process holds inheritable.
  Handle in, out, err;
  std::vector<HANDLE> handles;
  if (!stdio.new_console) {
    in.reset(inheritable(stdio.in != nullptr ? stdio.in : GetStdHandle(STD_INPUT_HANDLE)));
    out.reset(inheritable(stdio.out != nullptr ? stdio.out : GetStdHandle(STD_OUTPUT_HANDLE)));
    err.reset(inheritable(stdio.err != nullptr ? stdio.err : GetStdHandle(STD_ERROR_HANDLE)));
    for (HANDLE h : {in.get(), out.get(), err.get()}) {
      if (h != nullptr) handles.push_back(h);
    }
  }
  std::vector<char> attr_storage;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  if (!handles.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_storage.resize(size);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return Fail(Errorf("fork/exec {}: {}", *path, systemText(GetLastError())));
    }
    info.lpAttributeList = attrs;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = in.get();
    info.StartupInfo.hStdOutput = out.get();
    info.StartupInfo.hStdError = err.get();
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (stdio.new_console) flags |= CREATE_NEW_CONSOLE;
  PROCESS_INFORMATION pi{};
  std::wstring app = WideFromUTF8(*path);
  BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, !handles.empty(), flags,
                           env.empty() ? nullptr : env.data(), dir.empty() ? nullptr : dir.c_str(),
                           &info.StartupInfo, &pi);
  DWORD code = GetLastError();
  if (attrs != nullptr) DeleteProcThreadAttributeList(attrs);
  if (!ok) return Fail(Errorf("fork/exec {}: {}", *path, systemText(code)));
  CloseHandle(pi.hThread);
  process.reset(pi.hProcess);
  return Ok();
}

// Waits for the process; the context ending first terminates it.
[[nodiscard]] Result<void> waitFor(HANDLE process, const Context& ctx, int* exit_code,
                                   const std::function<void()>& while_running = nullptr) {
  std::mutex mu;
  bool killed = false;
  std::stop_callback on_stop(ctx.Token(), [&] {
    std::lock_guard lock(mu);
    killed = true;
    TerminateProcess(process, 1);
  });
  if (while_running) while_running();
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  *exit_code = static_cast<int>(code);
  if (code == 0) return Ok();
  std::string text = fmt::format("exit status {}", code);
  std::lock_guard lock(mu);
  if (killed) {
    if (auto err = ctx.Err()) return Fail(Error::Wrapping(std::move(text), *err));
  }
  return Fail(Error(kExitError, std::move(text)));
}

// Reads `from` to its end, passing each chunk on.
void pump(HANDLE from, const std::function<void(std::string_view)>& sink) {
  char buf[16384];
  DWORD n = 0;
  while (ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0)
    sink(std::string_view(buf, n));
}

[[nodiscard]] Result<void> runPiped(const Command& cmd, const Context& ctx, Stdio stdio,
                                    bool with_stderr,
                                    const std::function<void(std::string_view)>& sink,
                                    int* exit_code) {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
    return Fail(Errorf("pipe: {}", systemText(GetLastError())));
  }
  Handle reader(read_end), writer(write_end);
  stdio.out = writer.get();
  if (with_stderr) stdio.err = writer.get();
  Handle process;
  if (auto started = spawn(cmd, stdio, process); !started) return Fail(started.error());
  writer.reset();  // the child holds the only write end now
  return waitFor(process.get(), ctx, exit_code, [&] { pump(reader.get(), sink); });
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  auto notFound = [&] {
    return Fail(
        Error::Wrapping(fmt::format("exec: \"{}\": executable file not found in %PATH%", file),
                        Error(kExecNotFound)));
  };
  if (file.empty()) return notFound();
  if (file.find_first_of(":\\/") != std::string::npos) {
    if (auto found = findExecutable(WideFromUTF8(file))) return UTF8FromWide(found->wstring());
    return Fail(Errorf("exec: \"{}\": file does not exist", file));
  }
  for (std::string dir : detail::SplitList(Getenv("PATH").value_or(""), ';')) {
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    // Relative entries would run whatever the current folder holds.
    if (!dir.empty() && std::filesystem::path(WideFromUTF8(dir)).is_absolute()) {
      if (auto found =
              findExecutable(std::filesystem::path(WideFromUTF8(dir)) / WideFromUTF8(file))) {
        return UTF8FromWide(found->wstring());
      }
    }
  }
  return notFound();
}

RunResult Run(const Command& cmd, const Context& ctx) {
  RunResult result;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr));
  Stdio stdio;
  stdio.in = null_in.get();
  auto done = runPiped(
      cmd, ctx, stdio, /*with_stderr=*/true,
      [&](std::string_view chunk) { result.output.append(chunk); }, &result.exit_code);
  if (!done) result.error = done.error();
  return result;
}

Result<void> RunAttached(const Command& cmd, const Context& ctx,
                         const std::function<void(std::string_view)>& on_stdout) {
  int exit_code = -1;
  if (on_stdout) return runPiped(cmd, ctx, Stdio{}, /*with_stderr=*/false, on_stdout, &exit_code);
  Handle process;
  if (auto started = spawn(cmd, Stdio{}, process); !started) return Fail(started.error());
  return waitFor(process.get(), ctx, &exit_code);
}

Result<int> Start(const Command& cmd, StartOptions options) {
  Stdio stdio;
  stdio.new_console = options.new_console;
  Handle process;
  if (auto started = spawn(cmd, stdio, process); !started) return Fail(started.error());
  // Nobody waits for the program: the handle is released at once.
  return static_cast<int>(GetProcessId(process.get()));
}

}  // namespace vonra::process
