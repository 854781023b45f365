// Unpacking the release archive: every member that is a file lands directly
// in the temporary folder under its last name element, whatever folders,
// separators, drive or share it was stored under, so that no member is ever
// written outside the folder.
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <fstream>

#include "base/file.h"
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

Result<void> writeEntry(const fs::path& folder, std::string_view name, const EntryOpener& open) {
  const std::string file_name = entryFileName(name);
  if (file_name == "." || file_name == "\\") return Ok();
  auto reader = open();
  if (!reader) return Fail(reader.error());

  const fs::path target = folder / file_name;
  errno = 0;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) {
    return Fail(PathError("open", target, {errno != 0 ? errno : EIO, std::generic_category()}));
  }
  std::error_code ignored;
  fs::permissions(target, static_cast<fs::perms>(0755), fs::perm_options::replace, ignored);
  std::string buffer(std::size_t{64} * 1024, '\0');
  for (;;) {
    auto n = (*reader)->Read(buffer.data(), buffer.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    errno = 0;
    out.write(buffer.data(), static_cast<std::streamsize>(*n));
    if (!out) break;
  }
  // A write the system refuses, now or when the file is closed, leaves a
  // short program behind: an error, not a success.
  out.close();
  if (out.fail()) {
    return Fail(PathError("write", target, {errno != 0 ? errno : EIO, std::generic_category()}));
  }
  return Ok();
}

Result<void> extract(const fs::path& archive, const fs::path& folder) {
  if (archive.extension() == ".zip") return extractZip(archive, folder);
  return Fail(Errorf("unpack {}: not a zip archive", archive.string()));
}

Result<void> extractZip(const fs::path& archive, const fs::path& folder) {
  int code = 0;
  zip_t* zip = zip_open(utf8Path(archive).c_str(), ZIP_RDONLY, &code);
  if (zip == nullptr) return Fail(zipErrorCode(code));
  // Read only: nothing to write back when it is let go.
  std::unique_ptr<zip_t, decltype(&zip_discard)> closer(zip, zip_discard);

  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // The name as stored, without guessing at its encoding.
    const char* raw = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return Fail(zipError(zip_error_strerror(zip_get_error(zip))));
    const std::string name(raw);
    if (isDirectory(zip, index, name)) continue;
    auto opened = writeEntry(folder, name, [&]() -> Result<std::unique_ptr<EntryReader>> {
      zip_file_t* file = zip_fopen_index(zip, index, 0);
      if (file == nullptr) return Fail(zipError(zip_error_strerror(zip_get_error(zip))));
      return std::make_unique<ZipEntryReader>(file);
    });
    if (!opened) return Fail(opened.error());
  }
  return Ok();
}

}  // namespace vonra::update
