#include "config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "base/file.h"

namespace vonra::config {
namespace {

namespace fs = std::filesystem;

// A fresh, empty home folder for each test: HOME points at it, and both are
// restored afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vonra-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    fs::create_directory(home_);
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }

  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::permissions(dir(), fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  fs::path dir() const { return home_ / ".vonra"; }
  fs::path file() const { return dir() / "config.json"; }

  void writeConfig(std::string_view text) {
    fs::create_directories(dir());
    std::ofstream(file(), std::ios::binary) << text;
  }

  static std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  fs::path root_;
  fs::path home_;
  std::optional<std::string> old_home_;
};

// Sets the umask for a scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(ConfigTest, LoadWithoutFolderCreatesItOwnerOnlyAndReportsNotLoggedIn) {
  // A umask that would leave the owner without write access: the modes are
  // set exactly all the same.
  Umask mask(0277);
  home_ = home_ / "nested" / "profile";  // missing parents are created too
  ::setenv("HOME", home_.c_str(), 1);

  auto cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "not logged in \u2014 run: vonra login --org <orgId>");
  EXPECT_TRUE(cfg.error().Is(kNotLoggedIn));
  ASSERT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(mode(dir()), 0700u);
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(ConfigTest, SaveWritesExactIndentedBytesOwnerOnlyAndLoadsBack) {
  Umask mask(0277);
  Config cfg{"dev<1>&", "", "https://x/\u2028", "relay:7443"};
  ASSERT_TRUE(Save(cfg));

  EXPECT_EQ(readAll(file()),
            "{\n  \"deviceId\": \"dev\\u003c1\\u003e\\u0026\",\n  \"organizationId\": \"\",\n"
            "  \"controlUrl\": \"https://x/\\u2028\",\n  \"relayUrl\": \"relay:7443\"\n}");
  EXPECT_EQ(mode(file()), 0600u);
  EXPECT_EQ(mode(dir()), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1)
      << "no temporary file left behind";

  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, cfg);

  // Saving again replaces the whole content.
  Config other{"d2", "org", "https://c", "r:7443"};
  ASSERT_TRUE(Save(other));
  EXPECT_EQ(*Load(), other);
  EXPECT_EQ(mode(file()), 0600u);
}

TEST_F(ConfigTest, LoadReadsKeysWithoutCaseIgnoresExtrasAndReportsParseErrors) {
  struct Case {
    std::string text;
    std::string error;
    Config want;
  };
  const Case cases[] = {
      {"{}", "", {}},
      {"null", "", {}},
      {R"({"DeviceID":"d","ORGANIZATIONID":"o","controlURL":"c","RelayUrl":"r"})",
       "",
       {"d", "o", "c", "r"}},
      {R"({"deviceId":"d","extra":{"x":[1,2]},"version":3})", "", {"d", "", "", ""}},
      {"\n  {\"relayUrl\": \"r\"}\n\n", "", {"", "", "", "r"}},
      {"", "parse config: unexpected end of JSON input", {}},
      {R"({"deviceId":"d")", "parse config: unexpected end of JSON input", {}},
      {"{}x", "parse config: invalid character 'x' after top-level value", {}},
      {"deviceId=d", "parse config: invalid character 'd' looking for beginning of value", {}},
      {R"({"deviceId":5})",
       "parse config: json: cannot unmarshal number into Go struct field Config.deviceId of type "
       "string",
       {}},
      {"[]", "parse config: json: cannot unmarshal array into Go value of type config.Config", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeConfig(c.text);
    auto cfg = Load();
    if (c.error.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().Message();
      EXPECT_EQ(*cfg, c.want);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message(), c.error);
    }
  }
}

TEST_F(ConfigTest, SavingALoadedRecordDropsExtraKeysAndKeepsEmptyOnes) {
  writeConfig(R"({"relayUrl":"r:7443","extra":true,"DEVICEID":"d"})");
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(Save(*cfg));
  std::string text = readAll(file());
  EXPECT_EQ(text,
            "{\n  \"deviceId\": \"d\",\n  \"organizationId\": \"\",\n  \"controlUrl\": \"\",\n"
            "  \"relayUrl\": \"r:7443\"\n}");
  EXPECT_EQ(text.back(), '}');
}

TEST_F(ConfigTest, UnreadableFileMeansNotLoggedIn) {
  fs::create_directories(file());  // a folder where the file should be
  auto cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Is(kNotLoggedIn));
}

TEST_F(ConfigTest, HomeAndFolderProblemsFailEveryOperation) {
  ::unsetenv("HOME");
  EXPECT_EQ(Dir().error().Message(), "home dir: $HOME is not defined");
  EXPECT_EQ(Load().error().Message(), "home dir: $HOME is not defined");
  EXPECT_EQ(Save({}).error().Message(), "home dir: $HOME is not defined");

  ::setenv("HOME", home_.c_str(), 1);
  std::ofstream(dir()) << "not a folder";
  const std::string want = "mkdir " + dir().string() + ": not a directory";
  EXPECT_EQ(Load().error().Message(), want);
  EXPECT_EQ(Save({}).error().Message(), want);
  EXPECT_EQ(readAll(dir()), "not a folder");
}

// A save that cannot complete must leave the previous enrollment readable.
TEST_F(ConfigTest, FailedSaveKeepsThePreviousFile) {
  Config old{"old-device", "org", "https://c", "r:7443"};
  ASSERT_TRUE(Save(old));
  const std::string before = readAll(file());
  Config next{std::string(4096, 'n'), "org", "https://c", "r:7443"};

  {
    // The disk fills up part-way through the write: the file size limit
    // makes write(2) fail with EFBIG, even for root.
    struct sigaction ignore {
    }, old_action{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = Save(next);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), "write " + file().string() + ": file too large");
    EXPECT_EQ(readAll(file()), before);
    EXPECT_EQ(*Load(), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1)
        << "the temporary file is removed";
  }

  if (::geteuid() != 0) {  // root writes into read-only folders
    fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
    auto saved = Save(next);
    fs::permissions(dir(), fs::perms::owner_all);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), "open " + file().string() + ": permission denied");
    EXPECT_EQ(readAll(file()), before);
  }
}

}  // namespace
}  // namespace vonra::config
