#include "config/config.h"

#include <gtest/gtest.h>

#include <iterator>

#include "config/config_fixture.h"

namespace vonra::config {
namespace {

namespace fs = std::filesystem;

TEST_F(ConfigTest, LoadWithoutFolderCreatesItAndReportsNotLoggedIn) {
  auto cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "not logged in \u2014 run: vonra login --org <orgId>");
  EXPECT_TRUE(cfg.error().Is(kNotLoggedIn));
  ASSERT_TRUE(fs::is_directory(dir()));
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(ConfigTest, SaveWritesExactIndentedBytesAndLoadsBack) {
  Config cfg{"dev<1>&", "", "https://x/\u2028", "relay:7443"};
  ASSERT_TRUE(Save(cfg));

  EXPECT_EQ(support::ReadText(file()),
            "{\n  \"deviceId\": \"dev\\u003c1\\u003e\\u0026\",\n  \"organizationId\": \"\",\n"
            "  \"controlUrl\": \"https://x/\\u2028\",\n  \"relayUrl\": \"relay:7443\"\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1)
      << "no temporary file left behind";

  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, cfg);

  // Saving again replaces the whole content.
  Config other{"d2", "org", "https://c", "r:7443"};
  ASSERT_TRUE(Save(other));
  EXPECT_EQ(*Load(), other);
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
  std::string text = support::ReadText(file());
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

}  // namespace
}  // namespace vonra::config
