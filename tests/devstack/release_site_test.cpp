// The devstack's release site: a build published into its folder and served
// over real HTTPS, as `vonra update` reads it.
#include "release_site.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>

#include "http/http.h"
#include "platform/executable.h"
#include "platform/machine.h"
#include "release/release.h"
#include "release/signature.h"
#include "support/certs.h"
#include "support/file_text.h"
#include "support/temp_home.h"

namespace vonra::devstack {
namespace {

namespace fs = std::filesystem;
using support::ReadText;
using support::SHA256Hex;
using ::testing::HasSubstr;
using ::testing::Not;

struct ZipMember {
  std::string name;
  std::string data;
  std::uint32_t mode = 0;
};

std::vector<ZipMember> ReadZip(const fs::path& path) {
  std::vector<ZipMember> members;
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (zip == nullptr) return members;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    ZipMember m{zip_get_name(zip, index, 0), ""};
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(zip, index, 0, &system, &attributes);
    m.mode = attributes >> 16;
    zip_file_t* file = zip_fopen_index(zip, index, 0);
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(file, buf, sizeof buf)) > 0;)
      m.data.append(buf, static_cast<std::size_t>(n));
    zip_fclose(file);
    members.push_back(m);
  }
  zip_discard(zip);
  return members;
}

class ReleaseSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = support::CA::Create("Devstack CA");
    auto cert =
        ca.Issue({.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}, .server = true});
    std::ofstream(env_.Root() / "ca.pem") << ca.PEM();
    env_.Apply(support::TestNetworkEnv(env_.Root() / "ca.pem"));
    fs::create_directories(build_);
    fs::create_directories(releases_);
    auto site = ReleaseSite::Start({.listen = "127.0.0.1:0",
                                    .dir = releases_,
                                    .cert_pem = cert.PEM(),
                                    .key_pem = cert.key.PEM(support::KeyForm::kPKCS8)});
    ASSERT_TRUE(site) << site.error().Message();
    site_ = std::move(*site);
  }

  // A stand-in for a build's `vonra` that reports `version`.
  void Build(const std::string& version, bool with_daemon) {
    const fs::path program = build_ / platform::kProgramFile;
    std::ofstream(program) << "#!/bin/sh\necho 'vonra agent " << version << "'\n";
    fs::permissions(program, static_cast<fs::perms>(0755));
    if (with_daemon) {
      std::ofstream(build_ / platform::kDaemonFile) << "daemon " << version;
    } else {
      fs::remove(build_ / platform::kDaemonFile);
    }
  }

  http::Response Get(const std::string& path, const std::string& method = "GET") {
    auto req = http::NewRequest(method, site_->URL() + path);
    EXPECT_TRUE(req);
    auto resp = http::Client({.timeout = std::chrono::seconds(10)}).Do(*req);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : http::Response{};
  }

  support::TempHome env_;
  fs::path build_ = env_.Root() / "build";
  fs::path releases_ = env_.Root() / "releases";
  std::unique_ptr<ReleaseSite> site_;
};

// The Debian package of the version goes beside the archive, with its
// line in the checksums; one of another version, or a folder without it
// (unless it is only the default), publishes nothing.
TEST_F(ReleaseSiteTest, PublishesTheDebianPackageOfTheSameVersion) {
  Build("0.9.1", /*with_daemon=*/true);
  const fs::path packages = env_.Root() / "package";
  fs::create_directories(packages);
  const std::string name = release::DebFile("0.9.1", platform::kArch);
  std::ofstream(packages / name, std::ios::binary) << "!<arch>\ndebian-binary";

  for (const fs::path& deb : {packages / name, packages}) {
    SCOPED_TRACE(deb.string());
    auto published =
        Publish({.from = build_, .releases = releases_, .windows_from = {}, .deb = deb});
    ASSERT_TRUE(published) << published.error().Message();
    EXPECT_EQ(published->deb, releases_ / "v0.9.1" / name);
    auto got = Get("/v0.9.1/" + name);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "!<arch>\ndebian-binary");
    EXPECT_THAT(Get("/v0.9.1/checksums.txt").body,
                HasSubstr(SHA256Hex(got.body) + "  " + name + "\n"));
  }

  // Nothing is published when the package does not match the build.
  fs::remove_all(releases_);
  fs::create_directories(releases_);
  const fs::path other = packages / release::DebFile("0.9.0", platform::kArch);
  fs::rename(packages / name, other);
  for (const fs::path& deb : {other, packages, env_.Root() / "vonra.deb"}) {
    SCOPED_TRACE(deb.string());
    auto refused = Publish({.from = build_, .releases = releases_, .windows_from = {}, .deb = deb});
    EXPECT_FALSE(refused);
    EXPECT_FALSE(fs::exists(releases_ / "latest.txt"));
  }
  // The default folder without a package, or not made at all (no package
  // was ever built there): the release goes out without one.
  for (const fs::path& folder : {packages, env_.Root() / "never-built"}) {
    SCOPED_TRACE(folder.string());
    fs::remove_all(releases_);
    fs::create_directories(releases_);
    auto without = Publish({.from = build_,
                            .releases = releases_,
                            .windows_from = {},
                            .deb = folder,
                            .deb_if_built = true});
    ASSERT_TRUE(without) << without.error().Message();
    EXPECT_TRUE(without->deb.empty());
  }
}

TEST_F(ReleaseSiteTest, PublishesABuildAsTheNewestRelease) {
  Build("0.9.1", /*with_daemon=*/true);
  auto published = Publish({.from = build_, .releases = releases_, .windows_from = {}});
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(published->version, "0.9.1");
  EXPECT_EQ(published->programs,
            (std::vector<std::string>{platform::kProgramFile, platform::kDaemonFile}));

  // Where the programs look for it, over HTTPS.
  const std::string archive_url = release::ArchiveURL("0.9.1", site_->URL());
  EXPECT_EQ(published->archive.filename().string(), archive_url.substr(archive_url.rfind('/') + 1));
  EXPECT_EQ(Get("/latest.txt").body, "0.9.1\n");
  auto archive = Get(archive_url.substr(site_->URL().size()));
  EXPECT_EQ(archive.status, 200);
  EXPECT_EQ(http::HeaderValue(archive.headers, "Content-Type"), "application/zip");
  EXPECT_EQ(archive.body, ReadText(published->archive));
  EXPECT_EQ(Get("/v0.9.1/checksums.txt").body,
            SHA256Hex(archive.body) + "  " + published->archive.filename().string() + "\n");

  // Both programs at the top of the archive, executable.
  const auto members = ReadZip(published->archive);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, platform::kProgramFile);
  EXPECT_EQ(members[0].data, ReadText(build_ / platform::kProgramFile));
  EXPECT_EQ(members[0].mode, 0100755u);
  EXPECT_EQ(members[1].name, platform::kDaemonFile);
  EXPECT_EQ(members[1].data, "daemon 0.9.1");

  // A later build without the background program: it becomes the newest,
  // its archive holds the console program alone, the older release stays.
  Build("0.9.2", /*with_daemon=*/false);
  published = Publish({.from = build_, .releases = releases_, .windows_from = {}});
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(published->programs, std::vector<std::string>{platform::kProgramFile});
  EXPECT_EQ(ReadZip(published->archive).size(), 1u);
  EXPECT_EQ(Get("/latest.txt").body, "0.9.2\n");
  EXPECT_EQ(Get("/v0.9.1/checksums.txt").status, 200);
}

// The signing key lives in the state folder, made once (owner-only) and
// then kept; a release published with it carries a signature of its list
// that a build trusting the key's printed public half accepts. A release
// published unsigned over a signed one loses the old signature.
TEST_F(ReleaseSiteTest, SignsTheChecksumListWithTheStateFoldersKey) {
  const fs::path state = env_.Root() / "state";
  fs::create_directories(state);
  fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace);
  auto key = SigningKey::LoadOrCreate(state);
  ASSERT_TRUE(key) << key.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((state / kReleaseKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto again = SigningKey::LoadOrCreate(state);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->PublicKeyText(), key->PublicKeyText());
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(state))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{kReleaseKeyFile}) << "nothing half-made beside it";

  Build("0.9.1", /*with_daemon=*/false);
  auto published =
      Publish({.from = build_, .releases = releases_, .windows_from = {}, .signer = &*key});
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(published->signature, releases_ / "v0.9.1" / "checksums.txt.sig");
  auto trusted = release::ParsePublicKeys(again->PublicKeyText());
  ASSERT_TRUE(trusted) << trusted.error().Message();
  const std::string list = Get("/v0.9.1/checksums.txt").body;
  const std::string signature = Get("/v0.9.1/checksums.txt.sig").body;
  EXPECT_TRUE(release::VerifyList(list, signature, *trusted));

  published = Publish({.from = build_, .releases = releases_, .windows_from = {}});
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(Get("/v0.9.1/checksums.txt.sig").status, 404);
}

// The cross-built Windows programs beside: their own archive in the same
// version's folder, both archives in its checksums; a Windows build of
// another version is refused before anything is written.
TEST_F(ReleaseSiteTest, PublishesTheWindowsBuildBeside) {
  Build("0.9.1", /*with_daemon=*/true);
  const fs::path windows = env_.Root() / "windows";
  fs::create_directories(windows);
  std::ofstream(windows / "vonra.exe", std::ios::binary) << "MZ console";
  std::ofstream(windows / "vonrad.exe", std::ios::binary) << "MZ background";
  std::ofstream(windows / "VERSION") << "0.9.0\n";

  auto published = Publish({.from = build_, .releases = releases_, .windows_from = windows});
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().Message(), "the Windows build in " + windows.string() +
                                             " is version \"0.9.0\", not 0.9.1: rebuild it");
  EXPECT_TRUE(fs::is_empty(releases_));

  std::ofstream(windows / "VERSION") << "0.9.1\n";
  published = Publish({.from = build_, .releases = releases_, .windows_from = windows});
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_EQ(published->windows_archive.filename(), "vonra_windows_amd64.zip");
  const auto members = ReadZip(published->windows_archive);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "vonra.exe");
  EXPECT_EQ(members[0].data, "MZ console");
  EXPECT_EQ(members[1].name, "vonrad.exe");
  EXPECT_EQ(members[1].data, "MZ background");
  EXPECT_EQ(Get("/v0.9.1/checksums.txt").body, SHA256Hex(ReadText(published->archive)) + "  " +
                                                   published->archive.filename().string() + "\n" +
                                                   SHA256Hex(ReadText(published->windows_archive)) +
                                                   "  vonra_windows_amd64.zip\n");
  EXPECT_EQ(Get("/v0.9.1/vonra_windows_amd64.zip").status, 200);

  fs::remove(windows / "vonrad.exe");
  published = Publish({.from = build_, .releases = releases_, .windows_from = windows});
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().Message(), "no vonrad.exe in " + windows.string() +
                                             " (build it first: scripts/test-windows.sh --unit)");
}

TEST_F(ReleaseSiteTest, RefusesABuildFolderWithoutTheProgram) {
  auto published = Publish({.from = build_, .releases = releases_, .windows_from = {}});
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().Message(), std::string("no ") + platform::kProgramFile + " in " +
                                             build_.string() + " (build it first)");
  EXPECT_TRUE(fs::is_empty(releases_));
}

TEST_F(ReleaseSiteTest, ServesOnlyFilesBelowItsFolder) {
  std::ofstream(env_.Root() / "secret.txt") << "outside";
  std::ofstream(releases_ / "latest.txt") << "0.9.1\n";
  fs::create_directories(releases_ / "v0.9.1");
  EXPECT_EQ(Get("/latest.txt", "HEAD").status, 200);
  EXPECT_EQ(Get("/latest.txt", "HEAD").body, "");
  for (const std::string path :
       {"/missing.txt", "/v0.9.1", "/v0.9.1/", "/../secret.txt", "/v0.9.1/../../secret.txt",
        "/./latest.txt", "//latest.txt", "/..%2fsecret.txt", "/v0.9.1\\..\\latest.txt"}) {
    SCOPED_TRACE(path);
    auto resp = Get(path);
    EXPECT_EQ(resp.status, 404);
    EXPECT_THAT(resp.body, Not(HasSubstr("outside")));
  }
  EXPECT_EQ(Get("/latest.txt", "POST").status, 405);
}

}  // namespace
}  // namespace vonra::devstack
