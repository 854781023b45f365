// `vonra update` as a whole against a real release site: the printed lines,
// the checks before anything is installed, the installer hand-over and the
// temporary folder that never outlives the command.
#include <gmock/gmock.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/interrupt.h"
#include "base/text.h"
#include "fixture.h"
#include "platform/machine.h"
#include "support/http_test_server.h"
#include "support/poll.h"

namespace vonra::update {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kNotSigned = "This build trusts no release key: the update is not signed.\n";

std::string Header(const std::string& latest) {
  return std::string("Installed: 0.3.3\nLatest:    ") + latest + "\n\n";
}

TEST_F(UpdateTest, StopsWhenThisBuildIsNotOlder) {
  // Equal, older (no downgrade), and the same version with a suffix.
  for (const std::string latest : {"0.3.3", "0.3.2", "0.3.3-rc1"}) {
    SCOPED_TRACE(latest);
    Publish(latest, std::nullopt, std::nullopt);
    auto ran = RunCaptured(Settings());
    ASSERT_TRUE(ran.result) << ran.result.error().Message();
    EXPECT_EQ(ran.out, Header(latest) + "Already up to date.\n");
    EXPECT_EQ(ran.err, "");
    EXPECT_THAT(TempEntries(), IsEmpty()) << "no temporary folder is made";
  }
}

TEST_F(UpdateTest, CheckOnlyReports) {
  Publish("0.4.0", std::nullopt, std::nullopt);  // nothing there to download
  auto ran = RunCaptured(Settings(/*check=*/true));
  ASSERT_TRUE(ran.result) << ran.result.error().Message();
  EXPECT_EQ(ran.out, Header("0.4.0") + "Update available. Install it with: vonra update\n");
  EXPECT_THAT(TempEntries(), IsEmpty());
}

// A program the Debian package installed is the package manager's: the
// update points at the release's package and replaces nothing, even with a
// good archive on the site.
TEST_F(UpdateTest, APackagedProgramIsLeftToThePackageManager) {
  const std::string archive =
      MakeZip(scratch_, {{std::string(platform::kProgramFile), Installer()}});
  Publish("0.4.0", archive, GoodList(archive));
  const std::string deb = site_->URL() + "/v0.4.0/vonra_0.4.0_" + platform::kArch + ".deb";
  const std::string told = Header("0.4.0") +
                           "Update available. This vonra came with the Debian package \"vonra\", "
                           "so the package manager updates it:\n"
                           "  curl -fLO " +
                           deb +
                           "\n"
                           "  sudo apt install ./vonra_0.4.0_" +
                           platform::kArch +
                           ".deb\n"
                           "(the package's SHA-256 is in " +
                           site_->URL() + "/v0.4.0/checksums.txt)\n";
  for (const bool check : {true, false}) {
    SCOPED_TRACE(check);
    Options options = Settings(check);
    options.package = "vonra";
    auto ran = RunCaptured(options);
    EXPECT_EQ(ran.out, told);
    if (check) {
      EXPECT_TRUE(ran.result);
    } else {
      ASSERT_FALSE(ran.result);
      EXPECT_EQ(ran.result.error().Message(),
                "not replacing files that the package manager owns \u2014 update the package "
                "\"vonra\" instead");
    }
    EXPECT_THAT(TempEntries(), IsEmpty()) << "nothing is downloaded";
    EXPECT_FALSE(InstallerRan());
  }
}

TEST_F(UpdateTest, ASiteWithoutAVersionFailsBeforeAnythingIsPrinted) {
  // A page, and a version followed by what a terminal would act on (a new
  // window title): neither reaches the terminal.
  for (const std::string latest : {"<html>0.4.0</html>", "9.9.9\x1b]0;owned\x07\n"}) {
    SCOPED_TRACE(Quote(latest));
    std::ofstream(site_dir_ / "latest.txt", std::ios::binary) << latest;
    auto ran = RunCaptured(Settings());
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().Message(), site_->URL() + "/latest.txt did not contain a version");
    EXPECT_EQ(ran.out, "");
    EXPECT_THAT(TempEntries(), IsEmpty());
  }
}

TEST_F(UpdateTest, InstallsAVerifiedReleaseThroughItsOwnInstaller) {
  // Folders inside the archive are dropped; the list carries other files,
  // lines of other shapes and a CR LF line end.
  const std::string archive =
      MakeZip(scratch_, {{"vonra-0.4.0/", "", true},
                         {"vonra-0.4.0/bin/" + std::string(platform::kProgramFile), Installer()},
                         {"vonra-0.4.0/bin/" + std::string(platform::kDaemonFile), "daemon"}});
  Publish("0.4.0", archive,
          "# vonra 0.4.0\n" + std::string(64, 'a') + "  vonra_windows_amd64.zip\n" +
              SHA256Hex(archive) + "  " + ArchiveName() + "  extra\n" + SHA256Hex(archive) + "\t " +
              ArchiveName() + "\r\n");

  auto ran = RunCaptured(Settings());
  ASSERT_TRUE(ran.result) << ran.result.error().Message();
  // The installer's lines appear in the same console, after ours.
  EXPECT_EQ(ran.out, Header("0.4.0") +
                         "Downloading 0.4.0\u2026\n"
                         "Installing\u2026\n"
                         "installer: install\n");
  EXPECT_EQ(ran.err, "") << "no progress line where nobody watches";
  EXPECT_EQ(ReadText(installer_record_), "install\n");
  EXPECT_THAT(TempEntries(), IsEmpty()) << "the temporary folder is removed";
}

TEST_F(UpdateTest, AFailingInstallerFailsTheUpdate) {
  const std::string archive = MakeZip(scratch_, {{platform::kProgramFile, Installer(3)}});
  Publish("0.4.0", archive, GoodList(archive));
  auto ran = RunCaptured(Settings());
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().Message(), "exit status 3");
  EXPECT_THAT(ran.out, EndsWith("Installing\u2026\ninstaller: install\n"));
  EXPECT_THAT(TempEntries(), IsEmpty());
}

TEST_F(UpdateTest, ShowsProgressOnlyWhenAskedAndLeavesTheLinesAlone) {
  const std::string archive = MakeZip(
      scratch_, {{platform::kProgramFile, Installer()}, {"padding", std::string(1 << 20, 'p')}});
  Publish("0.4.0", archive, GoodList(archive));
  Options options = Settings();
  options.transfer.progress = true;
  auto ran = RunCaptured(options);
  ASSERT_TRUE(ran.result) << ran.result.error().Message();
  EXPECT_EQ(ran.out,
            Header("0.4.0") + "Downloading 0.4.0\u2026\nInstalling\u2026\ninstaller: install\n");
  EXPECT_THAT(ran.err, StartsWith("\r  "));
  EXPECT_THAT(ran.err, HasSubstr("(100%)"));
  EXPECT_THAT(ran.err, HasSubstr("/s"));
  EXPECT_THAT(ran.err, EndsWith("\n"));
}

// Every refusal happens before anything is installed, and leaves no
// temporary folder behind.
TEST_F(UpdateTest, RefusesAnArchiveItCannotVerify) {
  const std::string archive = MakeZip(scratch_, {{platform::kProgramFile, Installer()}});
  const std::string digest = SHA256Hex(archive);
  const std::string name = ArchiveName();
  std::string upper = digest;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string mismatch = "checksum mismatch for " + name + " \u2014 refusing to install";
  const std::string unlisted =
      name + " is not listed in the release checksums \u2014 refusing to install";
  struct Case {
    std::string label;
    std::optional<std::string> list;
    std::string error;
    // A build without keys: the list's own reading, without the signature
    // that a list cut at 64 KiB could never match.
    bool unsigned_build = false;
  };
  const Case cases[] = {
      {"wrong digest", std::string(64, '0') + "  " + name + "\n", mismatch},
      {"upper-case digest", upper + "  " + name + "\n", mismatch},
      {"first of two lines wrong",
       std::string(64, 'f') + "  " + name + "\n" + digest + "  " + name + "\n", mismatch},
      {"no line for the archive", digest + "  vonra_other.zip\n", unlisted},
      {"binary-mode marker", digest + " *" + name + "\n", unlisted},
      {"line beyond the first 64 KiB", std::string(70000, '#') + "\n" + digest + "  " + name + "\n",
       unlisted, true},
      {"empty list", "", unlisted},
      {"no list", std::nullopt, "could not fetch checksums for this release \u2014 not installing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Publish("0.4.0", archive, c.list);
    Options options = Settings();
    if (c.unsigned_build) options.keys.clear();
    auto ran = RunCaptured(options);
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().Message(), c.error);
    EXPECT_EQ(ran.out,
              Header("0.4.0") + "Downloading 0.4.0\u2026\n" + (c.unsigned_build ? kNotSigned : ""));
    EXPECT_FALSE(InstallerRan());
    EXPECT_THAT(TempEntries(), IsEmpty());
  }
}

// A build with a key installs only what its publisher signed: every other
// list is refused before anything is unpacked or installed.
TEST_F(UpdateTest, RefusesAListWithoutAGoodSignatureByATrustedKey) {
  const std::string archive = MakeZip(scratch_, {{platform::kProgramFile, Installer()}});
  const std::string list = GoodList(archive);
  const devstack::SigningKey stranger = NewKey();
  // The stranger's signature under the trusted key's id.
  const std::string forged = current_key_.KeyID() + Signed(stranger, list).substr(16);
  // The archive replaced and the list made to match it, the old signature
  // left: what a site taken over without the key can do.
  const std::string other = MakeZip(scratch_, {{platform::kProgramFile, Installer(7)}});
  const std::string bad =
      "the signature of checksums.txt does not verify \u2014 refusing to install";
  struct Case {
    std::string label;
    std::string archive;
    std::string list;
    std::optional<std::string> signature;
    std::string error;
  };
  const Case cases[] = {
      {"no signature file", archive, list, std::nullopt,
       "this release's checksum list is not signed \u2014 refusing to install"},
      {"wrongly signed", archive, list, forged, bad},
      {"unknown key", archive, list, Signed(stranger, list),
       "checksums.txt.sig is signed by no key this build trusts \u2014 refusing to install"},
      {"list altered after signing", other, GoodList(other), Signed(current_key_, list), bad},
      {"not a signature file", archive, list, "signed by us, honestly\n",
       "checksums.txt.sig is not a signature file \u2014 refusing to install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Publish("0.4.0", c.archive, c.list);
    PutSignature("0.4.0", c.signature);
    auto ran = RunCaptured(Settings());
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().Message(), c.error);
    EXPECT_EQ(ran.out, Header("0.4.0") + "Downloading 0.4.0\u2026\n");
    EXPECT_FALSE(InstallerRan());
    EXPECT_THAT(TempEntries(), IsEmpty());
  }
}

// While the publisher moves to a new key, builds trust both: a release
// signed by either installs, and one signed by both installs on builds that
// know only one of them.
TEST_F(UpdateTest, InstallsAReleaseSignedByEitherKeyOfARotation) {
  const devstack::SigningKey next = NewKey();
  const std::string archive = MakeZip(scratch_, {{platform::kProgramFile, Installer()}});
  const std::string list = GoodList(archive);
  struct Case {
    std::string label;
    std::vector<release::PublicKey> trusted;
    std::string signature;
  };
  const Case cases[] = {
      {"both trusted, signed by the current key",
       {Trusted(current_key_), Trusted(next)},
       Signed(current_key_, list)},
      {"both trusted, signed by the next key",
       {Trusted(current_key_), Trusted(next)},
       Signed(next, list)},
      {"only the next trusted, signed by both",
       {Trusted(next)},
       Signed(current_key_, list) + Signed(next, list)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(installer_record_);
    Publish("0.4.0", archive, list);
    PutSignature("0.4.0", c.signature);
    Options options = Settings();
    options.keys = c.trusted;
    auto ran = RunCaptured(options);
    ASSERT_TRUE(ran.result) << ran.result.error().Message();
    EXPECT_TRUE(InstallerRan());
  }
}

// A build without keys installs as it always has, and says once that the
// update is not signed.
TEST_F(UpdateTest, ABuildWithoutKeysSaysTheUpdateIsNotSigned) {
  const std::string archive = MakeZip(scratch_, {{platform::kProgramFile, Installer()}});
  Publish("0.4.0", archive, GoodList(archive));
  PutSignature("0.4.0", std::nullopt);
  Options options = Settings();
  options.keys.clear();
  auto ran = RunCaptured(options);
  ASSERT_TRUE(ran.result) << ran.result.error().Message();
  EXPECT_EQ(ran.out, Header("0.4.0") + "Downloading 0.4.0\u2026\n" + kNotSigned +
                         "Installing\u2026\ninstaller: install\n");
}

// A list's lines split into fields at white space as Go's strings.Fields
// splits them, Unicode's included (U+0085, U+00A0, U+3000 …): a line with
// such a character inside its digest has three fields and names nothing,
// and one between digest and name has two. (The checksum list fuzzer's model
// first knew only ASCII blanks.)
TEST(ChecksumList, FieldsSplitAtUnicodeWhiteSpaceAsGoDoes) {
  const std::string digest(64, 'a');
  const std::string name = "vonra_linux_amd64.zip";
  const std::string unlisted =
      name + " is not listed in the release checksums \u2014 refusing to install";
  struct Case {
    std::string label;
    std::string list;
    std::string error;  // empty: listed
  };
  const Case cases[] = {
      {"NEL between", digest + "\u0085" + name + "\n", ""},
      {"no-break space between", digest + "\u00a0" + name + "\n", ""},
      {"ideographic space between", digest + "\u3000" + name + "\n", ""},
      {"NEL inside the digest", "0\u0085" + digest + "  " + name + "\n", unlisted},
      // A lone 0x85 byte is no character, so no white space.
      {"a lone 0x85 byte", "0\x85" + digest + "  " + name + "\n",
       "checksum mismatch for " + name + " \u2014 refusing to install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto verdict = checkListed(c.list, name, digest);
    if (c.error.empty()) {
      EXPECT_TRUE(verdict) << verdict.error().Message();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().Message(), c.error);
    }
  }
}

TEST_F(UpdateTest, RefusesAnArchiveThatIsMissingOrUnusable) {
  const std::string archive_url = release::ArchiveURL("0.4.0", site_->URL());
  const std::string without_program =
      MakeZip(scratch_, {{platform::kDaemonFile, "daemon"}, {"sub/readme.txt", "text"}});
  const std::string not_zip = "this is not a zip archive";
  const std::string dot_dot =
      MakeZip(scratch_, {{platform::kProgramFile, Installer()}, {"evil/..", "escape"}});
  struct Case {
    std::string label;
    std::optional<std::string> archive;
    std::function<void(const std::string&)> check;
  };
  const Case cases[] = {
      {"404", std::nullopt,
       [&](const std::string& e) { EXPECT_EQ(e, "download " + archive_url + ": HTTP 404"); }},
      {"no program", without_program,
       [](const std::string& e) { EXPECT_EQ(e, "the downloaded archive did not contain vonra"); }},
      {"not a zip", not_zip, [](const std::string& e) { EXPECT_EQ(e, "zip: not a zip archive"); }},
      // The member names the temporary folder's parent, which cannot be
      // opened as a file: the update stops there.
      {"member named ..", dot_dot,
       [&](const std::string& e) {
         EXPECT_THAT(e, StartsWith("open " + (tmp_ / "vonra-update-").string()));
         EXPECT_THAT(e, EndsWith("/..: is a directory"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Publish("0.4.0", c.archive, c.archive ? GoodList(*c.archive) : "");
    auto ran = RunCaptured(Settings());
    ASSERT_FALSE(ran.result);
    c.check(ran.result.error().Message());
    EXPECT_FALSE(InstallerRan());
    EXPECT_THAT(TempEntries(), IsEmpty()) << "nothing written beside the temporary folder";
  }
}

// A release site that stops sending: the update gives up once nothing has
// arrived for the stall limit (60 s in the product, 1 s here), whether the
// answer's head never came or its body stopped half-way.
TEST_F(UpdateTest, GivesUpOnADownloadThatStalls) {
  for (const bool head_sent : {true, false}) {
    SCOPED_TRACE(head_sent ? "stalls in the body" : "never answers");
    support::TestServer server(
        [&](const support::SeenRequest& request, support::TestServer::Conn& conn) {
          if (request.target == "/latest.txt") {
            conn.Respond(200, "", "0.4.0\n");
            return;
          }
          if (head_sent) {
            conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" +
                       std::string(1000, 'z'));
          }
          conn.WaitForClose(std::chrono::seconds(30));
        },
        &cert_);
    Options options = Settings();
    options.base_url = server.URL("");
    options.transfer.stall_limit = std::chrono::seconds(1);
    auto ran = RunCaptured(options);
    ASSERT_FALSE(ran.result);
    EXPECT_TRUE(ran.result.error().Is(kStalled));
    EXPECT_EQ(ran.result.error().Message(), "download " +
                                                release::ArchiveURL("0.4.0", options.base_url) +
                                                ": nothing arrived for 1s \u2014 giving up");
    EXPECT_THAT(TempEntries(), IsEmpty());
  }
}

// A site that sends, but too slowly: the whole download has an overall
// limit, scaled to the announced size (or, without one, to the bound on it)
// at a minimum rate and never below a minimum time. The stall limit alone
// would wait for ever on a byte now and then.
TEST_F(UpdateTest, GivesUpOnADownloadThatTrickles) {
  struct Case {
    std::string label;
    std::string head_fields;  // the length the answer announces, if any
    std::uint64_t max_size;
    std::string limit;
  };
  // At least 500 ms, at 1 KiB/s at least.
  const Case cases[] = {
      {"small announced size: the minimum time", "Content-Length: 100\r\n", 4096, "500ms"},
      {"announced size at the minimum rate", "Content-Length: 2048\r\n", 4096, "2s"},
      {"no announced size: the bound at the minimum rate", "Connection: close\r\n", 1024, "1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    support::TestServer server(
        [&](const support::SeenRequest&, support::TestServer::Conn& conn) {
          if (!conn.Write("HTTP/1.1 200 OK\r\n" + c.head_fields + "\r\n")) return;
          // One byte now and then: never a stall, never done.
          while (!server.Stopping() && conn.Write("z")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        },
        &cert_);
    const fs::path folder = scratch_ / "trickle";
    fs::create_directories(folder);
    const std::string url = server.URL("/v0.4.0/" + ArchiveName());
    auto got = download(
        url, folder,
        {.max_size = c.max_size, .min_time = std::chrono::milliseconds(500), .min_rate = 1024});
    fs::remove_all(folder);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kTooSlow));
    EXPECT_EQ(got.error().Message(),
              "download " + url + ": not finished within " + c.limit + " \u2014 giving up");
  }
}

// An archive larger than the bound: refused before a byte is written when
// its size is announced, else once the bound is reached.
TEST_F(UpdateTest, RefusesAnArchiveLargerThanTheBound) {
  struct Case {
    std::string label;
    std::string answer;
    TransferOptions options;
    std::string limit;
    bool file_made;
  };
  const std::string body(2048, 'z');
  const Case cases[] = {
      {"announced", "Content-Length: 2048\r\n\r\n" + body, {.max_size = 1024}, "1 KiB", false},
      {"not announced", "Connection: close\r\n\r\n" + body, {.max_size = 1024}, "1 KiB", true},
      // The product's own bound; nothing of the body need come.
      {"announced past 256 MiB", "Content-Length: 268435457\r\n\r\n", {}, "256 MiB", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    support::TestServer server(
        [&](const support::SeenRequest&, support::TestServer::Conn& conn) {
          if (conn.Write("HTTP/1.1 200 OK\r\n" + c.answer)) {
            conn.WaitForClose(std::chrono::seconds(30));
          }
        },
        &cert_);
    const fs::path folder = scratch_ / "large";
    fs::create_directories(folder);
    const std::string url = server.URL("/v0.4.0/" + ArchiveName());
    auto got = download(url, folder, c.options);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kTooLarge));
    EXPECT_EQ(got.error().Message(),
              "download " + url + ": larger than " + c.limit + " \u2014 giving up");
    const fs::path file = folder / ArchiveName();
    EXPECT_EQ(fs::exists(file), c.file_made);
    if (c.file_made) {
      EXPECT_LE(fs::file_size(file), c.options.max_size);
    }
    fs::remove_all(folder);
  }
}

// The archive's file is made by the download itself: a link in its place
// (as another user could have planted in a folder open to others) is
// neither followed nor replaced.
TEST_F(UpdateTest, DownloadNeverWritesThroughALink) {
  const std::string archive = MakeZip(scratch_, {{platform::kProgramFile, Installer()}});
  Publish("0.4.0", archive, GoodList(archive));
  const fs::path folder = scratch_ / "folder";
  fs::create_directories(folder);
  const fs::path victim = scratch_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, folder / ArchiveName());
  const std::string url = release::ArchiveURL("0.4.0", site_->URL());
  auto got = download(url, folder);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "open " + (folder / ArchiveName()).string() + ": file exists");
  EXPECT_EQ(ReadText(victim), "keep");
}

// Ctrl+C, SIGTERM or a hang-up while the archive comes: the work stops, the
// temporary folder is removed, and the process is still there to end as
// the signal says (main's part).
TEST_F(UpdateTest, AStopRequestRemovesTheTemporaryFolder) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::atomic<bool> archive_asked{false};
    support::TestServer server(
        [&](const support::SeenRequest& request, support::TestServer::Conn& conn) {
          if (request.target == "/latest.txt") {
            conn.Respond(200, "", "0.4.0\n");
            return;
          }
          archive_asked = true;
          if (conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nPK")) {
            conn.WaitForClose(std::chrono::seconds(30));
          }
        },
        &cert_);
    Options options = Settings();
    options.base_url = server.URL("");
    // As a terminal starts a program: the signal would end it.
    const auto before = ::signal(sig, SIG_DFL);
    std::thread stopper([&] {
      if (support::Eventually([&] { return archive_asked.load(); })) ::kill(::getpid(), sig);
    });
    auto ran = RunCaptured(options);
    stopper.join();
    ::signal(sig, before);
    ASSERT_FALSE(ran.result);
    EXPECT_TRUE(ran.result.error().Is(kInterrupted)) << ran.result.error().Message();
    EXPECT_THAT(TempEntries(), IsEmpty());
    EXPECT_FALSE(InstallerRan());
  }
}

}  // namespace
}  // namespace vonra::update
