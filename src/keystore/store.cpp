// The two bundle stores and the choice between them.
#include <system_error>

#include "base/file.h"
#include "keystore/internal.h"
#include "keystore/keystore.h"
#include "platform/data_protection.h"
#include "platform/paths.h"

namespace vonra::keystore {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// The stored device must be the one asked for; an empty id on either side
// accepts the bundle (enrollment may not have named one yet).
Result<Bundle> checkDevice(Bundle bundle, std::string_view device_id) {
  if (!device_id.empty() && !bundle.DeviceID.empty() && bundle.DeviceID != device_id) {
    return Fail(kDeviceMismatch);
  }
  return bundle;
}

Result<fs::path> storeFile(std::string_view name) {
  auto dir = certDir();
  if (!dir) return Fail(dir.error());
  return *dir / name;
}

}  // namespace

Result<fs::path> certDir() {
  auto home = platform::HomeDir();
  if (!home) return Fail(Wrap("home dir", home.error()));
  fs::path dir = *home / ".vonra" / "certs";
  if (auto r = MakeDirs(dir, fs::perms::owner_all); !r) return Fail(r.error());
  return dir;
}

Result<void> removeFile(const fs::path& path) {
  std::error_code ec;
  if (fs::remove(path, ec)) return Ok();
  if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return Fail(PathError("remove", path, ec));
}

Result<std::string> marshalBundle(const Bundle& bundle) {
  return json::Marshal(bundle);
}

Result<Bundle> unmarshalBundle(std::string_view data) {
  Bundle bundle;
  if (auto r = json::Unmarshal(data, bundle); !r) return Fail(r.error());
  return bundle;
}

// bundle.dpapi ---------------------------------------------------------------

Result<fs::path> DPAPIStore::path() const {
  return storeFile("bundle.dpapi");
}

Result<void> DPAPIStore::Save(const Bundle& bundle) const {
  return Save(bundle, nullptr);
}

Result<void> DPAPIStore::Save(const Bundle& bundle, std::string* key_place) const {
  auto file = path();
  if (!file) return Fail(file.error());
  auto data = marshalBundle(bundle);
  if (!data) return Fail(data.error());
  auto blob = platform::Protect(*data, key_place);
  if (!blob) return Fail(blob.error());
  return WriteFileAtomic(*file, *blob, kOwnerOnly);
}

Result<Bundle> DPAPIStore::Load(std::string_view device_id) const {
  return load(device_id, {});
}

Result<Bundle> DPAPIStore::Peek(std::string_view device_id) const {
  return load(device_id, {.move_key_file = false});
}

Result<Bundle> DPAPIStore::load(std::string_view device_id,
                                platform::UnprotectOptions unprotect) const {
  auto file = path();
  if (!file) return Fail(file.error());
  auto blob = ReadFile(*file);
  if (!blob) return Fail(blob.error());
  // An empty file holds no protected data: it is refused here rather than
  // handed to the unprotect call.
  if (blob->empty()) return Fail(Errorf("{} is empty", displayPath(*file)));
  auto data = platform::Unprotect(*blob, unprotect);
  if (!data) return Fail(data.error());
  auto bundle = unmarshalBundle(*data);
  if (!bundle) return Fail(bundle.error());
  return checkDevice(std::move(*bundle), device_id);
}

Result<void> DPAPIStore::Delete(std::string_view) const {
  auto file = path();
  if (!file) return Fail(file.error());
  return removeFile(*file);
}

// bundle.json ----------------------------------------------------------------

Result<fs::path> FileStore::path() const {
  return storeFile("bundle.json");
}

Result<void> FileStore::Save(const Bundle& bundle) const {
  auto file = path();
  if (!file) return Fail(file.error());
  auto data = marshalBundle(bundle);
  if (!data) return Fail(data.error());
  return WriteFileAtomic(*file, *data, kOwnerOnly);
}

Result<Bundle> FileStore::Load(std::string_view device_id) const {
  auto file = path();
  if (!file) return Fail(file.error());
  auto data = ReadFile(*file);
  if (!data) return Fail(data.error());
  auto bundle = unmarshalBundle(*data);
  if (!bundle) return Fail(bundle.error());
  return checkDevice(std::move(*bundle), device_id);
}

Result<void> FileStore::Delete(std::string_view) const {
  auto file = path();
  if (!file) return Fail(file.error());
  return removeFile(*file);
}

// Selection -------------------------------------------------------------------

const Store& Selected(const StoreOptions& options) {
  static const DPAPIStore dpapi;
  static const FileStore file;
  if (options.plain_file) return file;
  return dpapi;
}

Result<std::string> SaveBundle(const Bundle& bundle, const StoreOptions& options) {
  std::string place = platform::kKeyInKeystore;
  auto saved = options.plain_file ? FileStore().Save(bundle) : DPAPIStore().Save(bundle, &place);
  if (!saved) return Fail(saved.error());
  if (options.plain_file) {
    // Nothing protects it: the words say so rather than name a keystore.
    auto file = FileStore().path();
    if (!file) return Fail(file.error());
    place = "plain file " + displayPath(*file);
  }
  if (!options.keep_legacy_files) {
    if (auto r = removeLegacyPEMs(); !r) return Fail(r.error());
  }
  return place;
}

}  // namespace vonra::keystore
