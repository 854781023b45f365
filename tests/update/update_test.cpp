// `vonra update` as a whole against a real release site: the printed lines,
// the checks before anything is installed, the installer hand-over and the
// temporary folder that never outlives the command.
#include <gmock/gmock.h>

#include "fixture.h"
#include "support/http_test_server.h"

namespace vonra::update {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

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

TEST_F(UpdateTest, ASiteWithoutAVersionFailsBeforeAnythingIsPrinted) {
  std::ofstream(site_dir_ / "latest.txt") << "<html>0.4.0</html>";
  auto ran = RunCaptured(Settings());
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().Message(), site_->URL() + "/latest.txt did not contain a version");
  EXPECT_EQ(ran.out, "");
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
  options.progress = true;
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
  };
  const Case cases[] = {
      {"wrong digest", std::string(64, '0') + "  " + name + "\n", mismatch},
      {"upper-case digest", upper + "  " + name + "\n", mismatch},
      {"first of two lines wrong",
       std::string(64, 'f') + "  " + name + "\n" + digest + "  " + name + "\n", mismatch},
      {"no line for the archive", digest + "  vonra_other.zip\n", unlisted},
      {"binary-mode marker", digest + " *" + name + "\n", unlisted},
      {"line beyond the first 64 KiB", std::string(70000, '#') + "\n" + digest + "  " + name + "\n",
       unlisted},
      {"empty list", "", unlisted},
      {"no list", std::nullopt, "could not fetch checksums for this release \u2014 not installing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Publish("0.4.0", archive, c.list);
    auto ran = RunCaptured(Settings());
    ASSERT_FALSE(ran.result);
    EXPECT_EQ(ran.result.error().Message(), c.error);
    EXPECT_EQ(ran.out, Header("0.4.0") + "Downloading 0.4.0\u2026\n");
    EXPECT_FALSE(InstallerRan());
    EXPECT_THAT(TempEntries(), IsEmpty());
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
    options.stall_limit = std::chrono::seconds(1);
    auto ran = RunCaptured(options);
    ASSERT_FALSE(ran.result);
    EXPECT_TRUE(ran.result.error().Is(kStalled));
    EXPECT_EQ(ran.result.error().Message(), "download " +
                                                release::ArchiveURL("0.4.0", options.base_url) +
                                                ": nothing arrived for 1s \u2014 giving up");
    EXPECT_THAT(TempEntries(), IsEmpty());
  }
}

}  // namespace
}  // namespace vonra::update
