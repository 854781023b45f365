// The release catalogue: what the programs know of the release site. It finds
// the newest published version, builds the addresses of a version's archive
// and checksum list, and compares version strings. The update command uses
// all of it; the tray polls Latest and IsOlder to offer an update.
//
// The site, under the build's ReleaseBaseURL (no trailing slash):
//   /latest.txt                         the newest version ("0.4.0\n", a "v" allowed)
//   /v<version>/vonra_<os>_<arch>.zip   that version's archive for this platform
//   /v<version>/vonra_<version>_<arch>.deb  the Debian package, where published
//   /v<version>/checksums.txt           "<sha-256 hex>  <file name>" lines
//
// Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vonra::release {

// The newest published version, without a leading "v". A fresh client with
// 10 s for the whole exchange; at most the first 64 bytes of latest.txt are
// read, and white space at both ends is dropped. What is left must be a
// version and nothing else: three dot-separated runs of digits, then only
// letters, digits, ".", "-" and "+" ("0.4.0-beta.2"). Errors: "reach
// <base>: <cause>", "<base>/latest.txt returned HTTP <status>",
// "<base>/latest.txt did not contain a version".
[[nodiscard]] Result<std::string> Latest();
// The same against another site (tests, the devstack).
[[nodiscard]] Result<std::string> Latest(std::string_view base_url);

// "<base>/v<version>/vonra_<os>_<arch>.zip" for the platform of this build
// (vonra_windows_amd64.zip, vonra_linux_amd64.zip …); the version is put in
// unchecked.
std::string ArchiveURL(std::string_view version);
std::string ArchiveURL(std::string_view version, std::string_view base_url);
// "vonra_<os>_<arch>.zip", the archive's name for a platform ("windows",
// "amd64").
std::string ArchiveFile(std::string_view os, std::string_view arch);
// "vonra_<version>_<arch>.deb", the Debian package of a version for an
// architecture (Debian's words: amd64, arm64).
std::string DebFile(std::string_view version, std::string_view arch);
// "<base>/v<version>/" and the Debian package of that version for this
// build's architecture.
std::string DebURL(std::string_view version, std::string_view base_url);
// "<base>/v<version>/checksums.txt".
std::string ChecksumsURL(std::string_view version);
std::string ChecksumsURL(std::string_view version, std::string_view base_url);

// Whether version `a` is strictly older than `b`. False when they are equal,
// when `b` is older, and when either does not begin with three dot-separated
// runs of digits ("v1.2.3" and "1.2" do not), so that nonsense from the site
// never triggers an update. Suffixes after "-" or "+" play no part.
bool IsOlder(std::string_view a, std::string_view b);

// The version latest.txt's text (as read: at most its first 64 bytes)
// names, as Latest takes it; nothing when it names none.
std::optional<std::string> parseLatest(std::string_view text);

// Whether `version` begins with digits.digits.digits (anything may follow).
bool matchesVersionPattern(std::string_view version);

struct Parts {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  friend bool operator==(const Parts&, const Parts&) = default;
};
// The three numbers of a version: the text up to the first "-" or "+" (runs
// of them are one cut; empty pieces dropped) split at "." into at most three
// pieces, the third keeping further dots. A piece that is not a plain run of
// digits ("3.4", "3abc", "") counts as 0, a missing one as 0, a number past
// the int64 range as the largest int64.
Parts parts(std::string_view version);

}  // namespace vonra::release
