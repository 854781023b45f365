// What tests need of the system, the same on every platform: the process
// environment (a variable set here is what the code under test reads back,
// on Windows through the C runtime and the system's own environment alike),
// scratch folders, pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vonra::support {

// Changes to an environment: a value sets the variable (an empty string
// sets it empty), nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The changes that keep a test's HTTP requests to the test's own servers,
// whatever this machine's settings: none of its proxies, and no CA but
// `ca_file` (SSL_CERT_FILE; the system's own roots without one).
inline EnvChanges TestNetworkEnv(const std::optional<std::filesystem::path>& ca_file) {
  EnvChanges env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) {
    env[name] = std::nullopt;
  }
  env["SSL_CERT_FILE"] =
      ca_file ? std::optional<std::string>(ca_file->string()) : std::optional<std::string>();
  return env;
}

// Sets `name` to `value` for this process. On Windows an empty value removes
// the variable, as Windows itself has no empty ones.
void SetEnvVar(const std::string& name, const std::string& value);
// Removes `name` from this process's environment.
void UnsetEnvVar(const std::string& name);
// A new, empty folder in the temporary folder, named `prefix` and a random
// part; the caller removes it.
std::filesystem::path MakeTempDir(std::string_view prefix);

// A pipe of C runtime descriptors, not inherited by child processes:
// fds[0] reads what fds[1] writes. False when none can be made.
bool MakePipe(int fds[2]);

// A thread of this process, by the number the system gives it.
using ThreadID = std::uint64_t;
// The calling thread's number.
ThreadID ThisThreadID();
// Whether `thread` is asleep in the system, waiting (for I/O, a lock, a
// condition or a time-out) rather than running or ready to run: a test
// waits for this before it does what must wake the thread, so that it wakes
// a thread that really waits. False for a thread that has ended; true where
// the system does not say.
bool ThreadWaits(ThreadID thread);

// Threads this process has now.
std::size_t ThreadsOfThisProcess();

// How PathError words a file or folder that does not exist ("no such file
// or directory" on POSIX; the system's own sentence on Windows).
std::string NoSuchFileText();

// The variables by which this platform's programs find the user's folders
// beyond HOME and XDG_CONFIG_HOME, pointed at `home` and `config`, with the
// local data folder in `local`: USERPROFILE, APPDATA and LOCALAPPDATA on
// Windows; none on POSIX.
std::vector<std::pair<std::string, std::string>> PlatformFolderVariables(
    const std::filesystem::path& home, const std::filesystem::path& config,
    const std::filesystem::path& local);

}  // namespace vonra::support
