// Unpacking the release archive: every member that is a file lands directly
// in the temporary folder under its last name element, whatever folders,
// separators, drive or share it was stored under, so that no member is ever
// written outside the folder.
#include <zip.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "update/update.h"

namespace vonra::update {
namespace {

namespace fs = std::filesystem;

// "Not a zip archive" → "zip: not a zip archive": a message that continues a
// sentence, as the system's others do.
Error zipError(std::string_view text) {
  std::string message(text);
  if (!message.empty()) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  return Error("zip: " + message);
}

Error zipErrorCode(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  Error e = zipError(zip_error_strerror(&error));
  zip_error_fini(&error);
  return e;
}

std::string utf8Path(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool isSeparator(char c) {
  return c == '\\';
}

// The length of a leading drive ("C:") or share ("\\host\share") in a name
// whose separators are all "\".
std::size_t volumeLength(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':') return 2;
  if (name.size() >= 2 && isSeparator(name[0]) && isSeparator(name[1])) {
    int separators = 0;
    for (std::size_t i = 2; i < name.size(); ++i) {
      if (isSeparator(name[i]) && ++separators == 2) return i;
    }
    return name.size();
  }
  return 0;
}

// Whether a member stands for a folder: its name ends in "/", or its
// attributes say so in the form of the system that made the zip.
bool isDirectory(zip_t* zip, zip_uint64_t index, std::string_view name) {
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0) return false;
  switch (system) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      return ((attributes >> 16) & 0170000) == 0040000;
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_MVS:  // what some Windows tools write for NTFS
    case ZIP_OPSYS_VFAT:
      return (attributes & 0x10) != 0;
    default:
      return false;
  }
}

// The file of a member, created anew: never through a link and never into
// something that is there. An earlier member of the same name (or the
// archive itself) is replaced; a folder of that name ("..") is an error.
Result<NewFile> createMember(const fs::path& target) {
  std::error_code ec;
  const fs::file_status there = fs::symlink_status(target, ec);
  if (fs::is_directory(there)) {
    return Fail(PathError("open", target, std::make_error_code(std::errc::is_a_directory)));
  }
  if (fs::exists(there)) {
    // Removes a link itself, never what it points to.
    if (!fs::remove(target, ec) && ec) return Fail(PathError("remove", target, ec));
  }
  return NewFile::Create(target, static_cast<fs::perms>(0755));
}

Error memberTooLarge(std::string_view name, std::uint64_t limit) {
  return Error::Wrapping(fmt::format("zip: {} unpacks to more than {} \u2014 refusing to install",
                                     Quote(name), sizeText(limit)),
                         Error(kTooLarge));
}

Error archiveTooLarge(std::uint64_t limit) {
  return Error::Wrapping(
      fmt::format("zip: the archive unpacks to more than {} \u2014 refusing to install",
                  sizeText(limit)),
      Error(kTooLarge));
}

class ZipEntryReader final : public EntryReader {
 public:
  explicit ZipEntryReader(zip_file_t* file) : file_(file) {}
  ~ZipEntryReader() override { zip_fclose(file_); }
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    const zip_int64_t n = zip_fread(file_, buffer, size);
    if (n < 0) return Fail(zipError(zip_error_strerror(zip_file_get_error(file_))));
    return static_cast<std::size_t>(n);
  }

 private:
  zip_file_t* file_;
};

}  // namespace

std::string entryFileName(std::string_view name) {
  std::string path(name);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back()))
    path.pop_back();
  path.erase(0, volumeLength(path));
  const std::size_t last = path.rfind('\\');
  if (last != std::string::npos) path.erase(0, last + 1);
  if (path.empty()) return "\\";
  return path;
}

Result<void> writeEntry(const fs::path& folder, std::string_view name, const EntryOpener& open,
                        const UnpackOptions& options, std::uint64_t& total_left) {
  const std::string file_name = entryFileName(name);
  if (file_name == "." || file_name == "\\") return Ok();
  auto reader = open();
  if (!reader) return Fail(reader.error());

  const fs::path target = folder / file_name;
  auto created = createMember(target);
  if (!created) return Fail(created.error());
  NewFile& out = *created;

  std::string buffer(std::size_t{64} * 1024, '\0');
  std::uint64_t written = 0;
  for (;;) {
    if (options.interrupted && options.interrupted()) return Fail(Error(kInterrupted));
    auto n = (*reader)->Read(buffer.data(), buffer.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // Counted as written, whatever size the archive declared.
    if (*n > options.max_member - written) return Fail(memberTooLarge(name, options.max_member));
    if (*n > total_left) return Fail(archiveTooLarge(options.max_total));
    written += *n;
    total_left -= *n;
    if (auto ok = out.Write(std::string_view(buffer.data(), *n)); !ok) return ok;
  }
  // A write the system refuses only when the file is closed leaves a short
  // program behind: an error, not a success.
  if (auto ok = out.Close(); !ok) return Fail(ok.error());
  return Ok();
}

Result<void> extract(const fs::path& archive, const fs::path& folder,
                     const UnpackOptions& options) {
  if (archive.extension() == ".zip") return extractZip(archive, folder, options);
  return Fail(Errorf("unpack {}: not a zip archive", archive.string()));
}

Result<void> extractZip(const fs::path& archive, const fs::path& folder,
                        const UnpackOptions& options) {
  int code = 0;
  zip_t* zip = zip_open(utf8Path(archive).c_str(), ZIP_RDONLY, &code);
  if (zip == nullptr) return Fail(zipErrorCode(code));
  // Read only: nothing to write back when it is let go.
  std::unique_ptr<zip_t, decltype(&zip_discard)> closer(zip, zip_discard);
  return unpackZip(zip, folder, options);
}

Result<void> extractZipBytes(std::string_view bytes, const fs::path& folder,
                             const UnpackOptions& options) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    Error e = zipError(zip_error_strerror(&error));
    zip_error_fini(&error);
    return Fail(e);
  }
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (zip == nullptr) {
    // Not taken over by a zip that was never made.
    zip_source_free(source);
    Error e = zipError(zip_error_strerror(&error));
    zip_error_fini(&error);
    return Fail(e);
  }
  zip_error_fini(&error);
  std::unique_ptr<zip_t, decltype(&zip_discard)> closer(zip, zip_discard);
  return unpackZip(zip, folder, options);
}

Result<void> unpackZip(zip_t* zip, const fs::path& folder, const UnpackOptions& options) {
  struct Member {
    zip_uint64_t index;
    std::string name;
  };
  std::vector<Member> members;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  std::uint64_t declared_total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // The name as stored, without guessing at its encoding.
    const char* raw = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return Fail(zipError(zip_error_strerror(zip_get_error(zip))));
    std::string name(raw);
    if (isDirectory(zip, index, name)) continue;
    // What the archive says it unpacks to, weighed before anything is
    // written (what is written is counted as well: the sizes may lie).
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, index, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
      if (st.size > options.max_member) return Fail(memberTooLarge(name, options.max_member));
      declared_total += st.size;
      if (declared_total > options.max_total) return Fail(archiveTooLarge(options.max_total));
    }
    members.push_back({index, std::move(name)});
  }

  std::uint64_t total_left = options.max_total;
  for (const Member& m : members) {
    auto opened = writeEntry(
        folder, m.name,
        [&]() -> Result<std::unique_ptr<EntryReader>> {
          zip_file_t* file = zip_fopen_index(zip, m.index, 0);
          if (file == nullptr) return Fail(zipError(zip_error_strerror(zip_get_error(zip))));
          return std::make_unique<ZipEntryReader>(file);
        },
        options, total_left);
    if (!opened) return Fail(opened.error());
  }
  return Ok();
}

}  // namespace vonra::update
