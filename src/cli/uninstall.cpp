#include <sstream>
#include <string>
#include <vector>

#include "appreg/appreg.h"
#include "autostart/autostart.h"
#include "base/console.h"
#include "base/file.h"
#include "cli/handlers.h"
#include "config/config.h"
#include "install/install.h"
#include "platform/data_protection.h"

namespace vonra::cli {

bool confirm(std::string_view question, std::istream& in) {
  Outf("{} [y/N] ", question);
  std::string line;
  if (!std::getline(in, line)) return false;
  std::istringstream words(line);
  std::string word;
  std::string extra;
  if (!(words >> word) || (words >> extra)) return false;  // exactly one word
  for (char& c : word)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "y" || word == "yes";
}

Result<void> RunUninstall(const UninstallOptions& given) {
  UninstallOptions options = given;
  if (!options.yes && !confirm("Remove vonraio from this machine?", StandardInput())) {
    Outf("Left alone.\n");
    return Ok();
  }
  if (options.autostart_only) {
    if (auto r = autostart::Uninstall(); !r) return r;
    Outf("\u2713  vonraio no longer starts {}.\n", autostart::StartsWhen());
    return Ok();
  }
  if (options.program_dir.empty()) {
    if (install::removesOwnFolder()) {
      // Nothing holds the installed programs: whichever copy runs the
      // uninstall removes them.
      if (auto dir = install::canonicalDir()) options.program_dir = dir->string();
    } else if (auto dir = install::installedDir()) {
      if (install::relaunchOutsideInstallDir(*dir, options.purge)) {
        return Ok();  // the copy finishes and speaks
      }
      options.program_dir = dir->string();
    }
  }

  std::vector<std::string> notes;
  if (auto r = autostart::Uninstall(); !r) notes.push_back(r.error().Message());
  if (auto r = appreg::Unregister(); !r) notes.push_back(r.error().Message());
  if (options.purge) {
    if (auto dir = config::Dir()) {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
      if (ec) notes.push_back(fmt::format("remove {}: {}", dir->string(), ec.message()));
    }
    // The key that protected the credentials is part of the enrollment.
    if (auto r = platform::DeleteProtectionKey(); !r) notes.push_back(r.error().Message());
  }
  if (!options.program_dir.empty()) {
    const std::filesystem::path program_dir = PathFromUTF8(options.program_dir);
    install::unlinkCommand(program_dir);
    if (auto r = install::removeInstallation(program_dir); !r) {
      notes.push_back(r.error().Message());
    }
  }

  Outf("\u2713  vonraio removed. This machine will show as offline.\n");
  if (!options.purge) {
    Outf("   Your enrollment key was kept \u2014 reinstalling will not need a new one.\n");
  }
  for (const std::string& note : notes)
    Outf("   note: {}\n", note);
  return Ok();
}

}  // namespace vonra::cli
