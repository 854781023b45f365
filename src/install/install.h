// Putting the agent's programs into their own per-user folder and taking
// them out again: the steps of `vonra install` and `vonra uninstall`. The
// folder is LOCALAPPDATA\vonraio on Windows and $XDG_DATA_HOME/vonraio
// (~/.local/share/vonraio) on Linux.
//
// A running program's file cannot be overwritten or deleted on Windows:
// install moves a file in use aside (".old", deleted on the next run), and
// uninstall run from the folder hands over to a copy of itself outside it.
// On Linux a file is replaced by a rename and removed while it runs, so
// neither is needed: there install keeps each program it replaces as
// ".old" until the run has succeeded, and puts it back when a later step
// fails; uninstall, from whichever copy, removes what install put in the
// folder and nothing else.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// What a run of install changed in the installation folder, so that a run
// that fails at a later step can put the folder back as it found it.
struct Changes {
  struct Written {
    std::filesystem::path target;
    bool replaced = false;  // an older program was there
  };
  bool made_dir = false;  // the folder did not exist before
  std::vector<Written> written;
};

// Makes sure the programs are in the installation folder: from elsewhere it
// stops the background agent and copies `vonra` and `vonrad` (those present
// beside this program) there; from the folder itself it only sweeps files
// moved aside by an earlier run. What it changes goes into `changes`, also
// when it fails.
[[nodiscard]] Result<Relocated> relocate(Changes& changes);

// Writes `source`'s bytes to `target` (0755) so that a program running from
// `target` is replaced for its next start. Linux keeps the program it
// replaces as "<target>.old".
[[nodiscard]] Result<void> copyFile(const std::filesystem::path& source,
                                    const std::filesystem::path& target);

// Puts the folder `dir` back as `changes` found it (Linux): each program
// replaced comes back from its ".old", each new one goes, and so does the
// folder when the run made it. Windows, where a program moved aside may
// still run, leaves what the run did. Never fails.
void undoChanges(const std::filesystem::path& dir, const Changes& changes);
// Ends a run that succeeded: the programs it replaced go (Linux; Windows
// sweeps them on the next run). Never fails.
void keepChanges(const std::filesystem::path& dir, const Changes& changes);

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

// The name relaunchOutsideInstallDir gives its copy in the temporary folder:
// the prefix, a random number, the suffix.
inline constexpr std::string_view kUninstallCopyPrefix = "vonra-uninstall-";
inline constexpr std::string_view kUninstallCopySuffix = ".exe";
// A copy younger than this may be one that another uninstall has just
// written and not yet started: a sweep leaves it alone.
inline constexpr std::chrono::seconds kUninstallCopyMinAge{60};

// What a sweep of the temporary folder knows of one of its entries.
struct TempEntry {
  std::string name;
  bool plain_file = false;      // a file; not a folder, not a link
  bool own = false;             // owned by the user running the sweep
  std::chrono::seconds age{0};  // since it was last written
};

// Whether a sweep may delete `entry`: an uninstall copy by its name (the
// prefix, digits, the suffix), a plain file, this user's own, and not
// written within kUninstallCopyMinAge. The temporary folder may be shared
// with other users (TMP pointing at C:\Windows\Temp) and hold their files:
// those are never touched. One that still runs is refused by the system
// when the sweep tries to delete it, and stays for a later sweep.
bool isStaleUninstallCopy(const TempEntry& entry);

// Deletes the copies earlier uninstalls left in the temporary folder (each
// one the size of the program): install and the relaunch of uninstall call
// it, so that at most the copy of the last uninstall is left until vonra
// runs again. Windows only (elsewhere no copies are made); never fails.
void sweepUninstallCopies();

// Deletes `folder` with everything in it, trying for about 5 s while the
// program that ran from it exits: "could not remove %s (delete it by hand): …".
[[nodiscard]] Result<void> scheduleRemoval(const std::filesystem::path& folder);

// Removes the installation in `folder`. Windows: scheduleRemoval. Linux:
// what install puts there (the programs, the copies a run keeps, files a
// cut-short write left) and then the folder, unless it holds other files:
// "kept %s: it holds files that are not vonraio's". No folder is success.
[[nodiscard]] Result<void> removeInstallation(const std::filesystem::path& folder);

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
