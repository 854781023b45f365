// What the update's tests share: a real release site (the devstack's, over
// HTTPS with a certificate the client trusts the way the programs do), zips
// built on the spot with any member names, releases published into the site
// with checksum lists of the test's choosing, a stand-in installer, and the
// command run with its standard output and error captured — the installer's
// lines included, since it shares them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/executable.h"
#include "release/release.h"
#include "release/signature.h"
#include "release_site.h"
#include "support/certs.h"
#include "support/file_text.h"
#include "support/temp_home.h"
#include "update/update.h"

namespace vonra::update {

namespace fs = std::filesystem;
using support::ReadText;
using support::SHA256Hex;

struct Member {
  std::string name;  // stored exactly so
  std::string data;
  bool directory = false;  // a folder entry ("name/" with folder attributes)
};

// A zip holding `members` in this order, as bytes.
inline std::string MakeZip(const fs::path& scratch, const std::vector<Member>& members) {
  const fs::path file = scratch / "made.zip";
  fs::remove(file);
  int code = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (zip == nullptr) throw std::runtime_error("zip_open failed");
  for (const Member& m : members) {
    zip_int64_t index;
    if (m.directory) {
      index = zip_dir_add(zip, m.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source = zip_source_buffer(zip, m.data.data(), m.data.size(), 0);
      index = zip_file_add(zip, m.name.c_str(), source, ZIP_FL_ENC_RAW);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(zip));
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
  return ReadText(file);
}

// `zip` (MakeZip's) with the uncompressed size its members declare changed
// to `sizes`, in both the local and the central headers: a zip that lies
// about what it unpacks to. The data stays as it was.
inline std::string WithDeclaredSizes(std::string zip, const std::vector<std::uint32_t>& sizes) {
  auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      zip[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  std::size_t local = 0;
  std::size_t central = 0;
  for (const std::uint32_t size : sizes) {
    local = zip.find("PK\x03\x04", local);
    central = zip.find("PK\x01\x02", central);
    if (local == std::string::npos || central == std::string::npos) {
      throw std::runtime_error("fewer members than sizes");
    }
    put32(local + 22, size);
    put32(central + 24, size);
    local += 4;
    central += 4;
  }
  return zip;
}

// Captures this process's standard output and error (the descriptors
// themselves, so that a child that shares them is captured too).
class StdioCapture {
 public:
  explicit StdioCapture(const fs::path& dir)
      : out_path_(dir / "out.txt"), err_path_(dir / "err.txt") {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    redirect(out_path_, 1);
    redirect(err_path_, 2);
  }
  ~StdioCapture() { Stop(); }
  void Stop() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  std::string Out() const { return ReadText(out_path_); }
  std::string Err() const { return ReadText(err_path_); }

 private:
  static void redirect(const fs::path& path, int fd) {
    FILE* f = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(f), fd);
    std::fclose(f);
  }
  fs::path out_path_, err_path_;
  int saved_out_ = -1, saved_err_ = -1;
};

struct Ran {
  Result<void> result;
  std::string out;
  std::string err;
};

class UpdateTest : public ::testing::Test {
 protected:
  static constexpr const char* kInstalled = "0.3.3";

  void SetUp() override {
    std::ofstream(env_.Root() / "ca.pem") << ca_.PEM();
    env_.Apply(support::TestNetworkEnv(env_.Root() / "ca.pem"));
    // The update's temporary folders go here, where the tests can see them.
    fs::create_directories(tmp_);
    env_.Set("TMPDIR", tmp_.string());
    env_.Set("VONRA_TEST_INSTALLER_RECORD", installer_record_.string());
    fs::create_directories(site_dir_);
    fs::create_directories(scratch_);
    auto site = devstack::ReleaseSite::Start({.listen = "127.0.0.1:0",
                                              .dir = site_dir_,
                                              .cert_pem = cert_.PEM(),
                                              .key_pem = cert_.key.PEM(support::KeyForm::kPKCS8)});
    ASSERT_TRUE(site) << site.error().Message();
    site_ = std::move(*site);
  }

  std::string ArchiveName() const {
    const std::string url = release::ArchiveURL("0", "");
    return url.substr(url.rfind('/') + 1);
  }

  // Makes `version` the newest release, with this archive and checksum list
  // (none when `checksums` is nullopt), the list signed by the publisher's
  // current key.
  void Publish(const std::string& version, const std::optional<std::string>& archive,
               const std::optional<std::string>& checksums) {
    const fs::path folder = site_dir_ / ("v" + version);
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (archive) std::ofstream(folder / ArchiveName(), std::ios::binary) << *archive;
    if (checksums) {
      std::ofstream(folder / "checksums.txt", std::ios::binary) << *checksums;
      PutSignature(version, Signed(current_key_, *checksums));
    }
    std::ofstream(site_dir_ / "latest.txt") << version << "\n";
  }

  // Replaces the signature file of `version` (removes it: nullopt).
  void PutSignature(const std::string& version, const std::optional<std::string>& signature) {
    const fs::path file = site_dir_ / ("v" + version) / "checksums.txt.sig";
    fs::remove(file);
    if (signature) std::ofstream(file, std::ios::binary) << *signature;
  }

  static std::string Signed(const devstack::SigningKey& key, std::string_view list) {
    auto line = key.SignatureLine(list);
    if (!line) throw std::runtime_error(line.error().Message());
    return *line;
  }
  static devstack::SigningKey NewKey() {
    auto key = devstack::SigningKey::Generate();
    if (!key) throw std::runtime_error(key.error().Message());
    return *key;
  }
  static release::PublicKey Trusted(const devstack::SigningKey& key) {
    auto parsed = release::ParsePublicKey(key.PublicKeyText());
    if (!parsed) throw std::runtime_error(parsed.error().Message());
    return *parsed;
  }

  // The checksum list a release normally has for `archive`.
  std::string GoodList(const std::string& archive) const {
    return SHA256Hex(archive) + "  " + ArchiveName() + "\n";
  }

  // A stand-in for the new program: prints and records its arguments, and
  // exits with `status`.
  static std::string Installer(int status = 0) {
    return "#!/bin/sh\necho \"installer: $*\"\necho \"$*\" > \"$VONRA_TEST_INSTALLER_RECORD\"\n"
           "exit " +
           std::to_string(status) + "\n";
  }

  // A build that trusts the publisher's current key.
  Options Settings(bool check = false) const {
    return {.check = check,
            .version = kInstalled,
            .base_url = site_->URL(),
            .keys = {Trusted(current_key_)}};
  }

  Ran RunCaptured(const Options& options) {
    StdioCapture capture(scratch_);
    auto result = update::Run(options);
    capture.Stop();
    return {std::move(result), capture.Out(), capture.Err()};
  }

  Ran RunRollback(const Options& options) {
    StdioCapture capture(scratch_);
    auto result = update::Rollback(options);
    capture.Stop();
    return {std::move(result), capture.Out(), capture.Err()};
  }

  // What the temporary folder holds: nothing once an update has ended.
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_))
      names.push_back(e.path().filename().string());
    return names;
  }
  bool InstallerRan() const { return fs::exists(installer_record_); }

  support::TempHome env_;
  support::CA ca_ = support::CA::Create("Release CA");
  support::Cert cert_ =
      ca_.Issue({.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}, .server = true});
  fs::path tmp_ = env_.Root() / "tmp";
  fs::path site_dir_ = env_.Root() / "site";
  fs::path scratch_ = env_.Root() / "scratch";
  fs::path installer_record_ = env_.Root() / "installer-ran";
  std::unique_ptr<devstack::ReleaseSite> site_;
  devstack::SigningKey current_key_ = NewKey();
};

}  // namespace vonra::update
