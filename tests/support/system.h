// What tests need of the system, the same on every platform: the process
// environment (a variable set here is what the code under test reads back,
// on Windows through the C runtime and the system's own environment alike),
// scratch folders, pipes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vonra::support {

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
