// The two bundle stores and the choice between them.
#include <cstdlib>

#include "keystore/internal.h"
#include "keystore/keystore.h"
#include "platform/data_protection.h"
#include "platform/paths.h"

namespace vonra::keystore {
namespace {

namespace fs = std::filesystem;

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
  return makeOwnerOnlyDirs(*home / ".vonra" / "certs");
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
  auto file = path();
  if (!file) return Fail(file.error());
  auto data = marshalBundle(bundle);
  if (!data) return Fail(data.error());
  auto blob = platform::Protect(*data);
  if (!blob) return Fail(blob.error());
  return writeFileAtomic(*file, *blob);
}

Result<Bundle> DPAPIStore::Load(std::string_view device_id) const {
  auto file = path();
  if (!file) return Fail(file.error());
  auto blob = readFile(*file);
  if (!blob) return Fail(blob.error());
  // An empty file holds no protected data: it is refused here rather than
  // handed to the unprotect call.
  if (blob->empty()) return Fail(Errorf("{} is empty", displayPath(*file)));
  auto data = platform::Unprotect(*blob);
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
  return writeFileAtomic(*file, *data);
}

Result<Bundle> FileStore::Load(std::string_view device_id) const {
  auto file = path();
  if (!file) return Fail(file.error());
  auto data = readFile(*file);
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

const Store& Default() {
  static const DPAPIStore dpapi;
  static const FileStore file;
  const char* choice = std::getenv("VONRA_KEYSTORE");
  if (choice != nullptr && std::string_view(choice) == "file") return file;
  return dpapi;
}

bool keepLegacyFiles() {
  const char* keep = std::getenv("VONRA_KEYSTORE_KEEP_FILES");
  return keep != nullptr && *keep != '\0';
}

Result<void> SaveBundle(const Bundle& bundle) {
  if (auto r = Default().Save(bundle); !r) return r;
  if (keepLegacyFiles()) return Ok();
  return removeLegacyPEMs();
}

}  // namespace vonra::keystore
