// The devstack's release site: a folder served read-only over HTTPS, laid
// out as the programs read a release site, so that `vonra update` can run
// against it on one machine:
//
//   latest.txt                              the newest version
//   v<version>/vonra_<os>_<arch>.zip        a release's archive
//   v<version>/checksums.txt                its checksum list
//   v<version>/checksums.txt.sig            the list's signature
//
// GET and HEAD of any regular file below the folder; names with "." or ".."
// elements, empty elements or backslashes are not looked up. Publish (below)
// fills the folder from a build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "release_signing.h"

namespace vonra::devstack {

struct ReleaseSiteOptions {
  std::string listen = "127.0.0.1:0";  // loopback only; port 0 picks a free one
  std::filesystem::path dir;           // the folder served
  std::string cert_pem;                // chain, leaf first
  std::string key_pem;
};

class ReleaseSite {
 public:
  [[nodiscard]] static Result<std::unique_ptr<ReleaseSite>> Start(ReleaseSiteOptions options);
  ~ReleaseSite();
  ReleaseSite(const ReleaseSite&) = delete;
  ReleaseSite& operator=(const ReleaseSite&) = delete;

  // "127.0.0.1:7445", and the site's base URL "https://127.0.0.1:7445" (what a
  // build takes as VONRA_RELEASE_BASE_URL).
  std::string Address() const;
  std::string URL() const;
  void Stop();

  struct Impl;

 private:
  explicit ReleaseSite(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct PublishOptions {
  // The folder holding the built `vonra` (and `vonrad`, when the build has
  // it).
  std::filesystem::path from;
  // The release site's folder.
  std::filesystem::path releases;
  // The folder of the cross-built Windows programs (vonra.exe, vonrad.exe
  // and the build's VERSION file), published beside as
  // vonra_windows_amd64.zip; empty: none.
  std::filesystem::path windows_from;
  // The Debian package of the same version (vonra_<version>_<arch>.deb), or
  // a folder to find it in, published beside the archive; empty: none.
  std::filesystem::path deb{};
  // A folder without the version's package is no error (the default
  // folder, where no package may have been built).
  bool deb_if_built = false;
  // Signs the checksum list into checksums.txt.sig beside it; none: no
  // signature (a release only agents built without a key install).
  const SigningKey* signer = nullptr;
};

struct Published {
  std::string version;                // as the built `vonra version` reports it
  std::filesystem::path archive;      // v<version>/vonra_<os>_<arch>.zip
  std::vector<std::string> programs;  // what the archive holds
  // v<version>/vonra_windows_amd64.zip when the Windows build was published.
  std::filesystem::path windows_archive;
  // v<version>/vonra_<version>_<arch>.deb when a package was published.
  std::filesystem::path deb{};
  // v<version>/checksums.txt.sig when the list was signed.
  std::filesystem::path signature{};
};

// Publishes the build in `from` as the newest release: its `vonra` and,
// when present, `vonrad` zipped (mode 0755) into the version's archive, the
// archive's line in the version's checksums.txt, and the version in
// latest.txt, written last so that a client that sees it finds the rest.
// A Debian package of the same version, when given, goes beside the archive
// with its line in checksums.txt. With a signer, the list's signature goes
// beside it (before latest.txt). Every file is replaced whole. The version is the one the program
// itself reports; a Windows build (which cannot be run here) must have been built as the same
// version, as its VERSION file says.
[[nodiscard]] Result<Published> Publish(const PublishOptions& options);

}  // namespace vonra::devstack
