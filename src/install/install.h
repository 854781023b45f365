// Putting the agent's programs into their own per-user folder and taking
// them out again: the steps of `vonra install` and `vonra uninstall`. The
// folder is LOCALAPPDATA\vonraio on Windows and $XDG_DATA_HOME/vonraio
// (~/.local/share/vonraio) on Linux.
//
// A running program's file cannot be overwritten or deleted on Windows:
// install moves a file in use aside (".old", deleted on the next run), and
// uninstall run from the folder hands over to a copy of itself outside it.
// On Linux a file is replaced by a rename and removed while it runs, so
// neither is needed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vonra::install {

// The installation folder. Windows: "LOCALAPPDATA is not set" without one.
[[nodiscard]] Result<std::filesystem::path> canonicalDir();

// The installation folder, when this program runs from it.
std::optional<std::filesystem::path> installedDir();

struct Relocated {
  std::filesystem::path dir;
  bool moved = false;  // programs were copied there
};

// Makes sure the programs are in the installation folder: from elsewhere it
// stops the background agent and copies `vonra` and `vonrad` (those present
// beside this program) there; from the folder itself it only sweeps files
// moved aside by an earlier run.
[[nodiscard]] Result<Relocated> relocate();

// Writes `source`'s bytes to `target` (0755) so that a program running from
// `target` is replaced for its next start.
[[nodiscard]] Result<void> copyFile(const std::filesystem::path& source,
                                    const std::filesystem::path& target);

// Deletes the ".old" files of `folder`; never fails.
void sweepReplaced(const std::filesystem::path& folder);

// Deletes the folder of earlier versions (Windows: LOCALAPPDATA\Vonra) when
// it is not `folder`; never fails.
void removeLegacyInstallDir(const std::filesystem::path& folder);

// Whether the platform lets a program delete the folder it runs from (Linux)
// rather than hand over to a copy outside it (Windows).
bool removesOwnFolder();

// Starts a copy of this program outside `folder` that finishes the uninstall
// and deletes `folder` once this process has ended; does not wait for it.
[[nodiscard]] Result<void> relaunchOutsideInstallDir(const std::filesystem::path& folder,
                                                     bool purge);

// Deletes `folder` with everything in it, trying for about 5 s while the
// program that ran from it exits: "could not remove %s (delete it by hand): …".
[[nodiscard]] Result<void> scheduleRemoval(const std::filesystem::path& folder);

// The command link: `vonra` in ~/.local/bin pointing into the installation
// folder (Linux).
struct CommandLink {
  std::filesystem::path path;  // empty: none (no ~/.local/bin, or Windows)
  bool left_alone = false;     // `path` is the user's own file, kept as it is
};

// Linux: a `vonra` link in ~/.local/bin, when that folder exists, so that
// the installed command is on PATH as users expect. A file already there
// that is not our link to `dir` (the user's own build, a script) is left
// alone and reported. Windows: none.
[[nodiscard]] Result<CommandLink> linkCommand(const std::filesystem::path& dir);
// Removes that link when it points to the program in `dir`; never fails.
void unlinkCommand(const std::filesystem::path& dir);

}  // namespace vonra::install
