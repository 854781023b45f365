#include "autostart/task_scheduler.h"

#include <gtest/gtest.h>

#include "autostart/fake_programs.h"
#include "platform/host.h"
#include "support/temp_home.h"

namespace vonra::autostart {
namespace {

using testing::FakePrograms;

// The UTF-8 text of UTF-16LE bytes after their byte order mark (the tests'
// texts are in the basic plane).
std::string fromUTF16LE(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const unsigned u = static_cast<unsigned char>(bytes[i]) |
                       (static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

TEST(JoinArgs, QuotesOnlyWhatHoldsABlankOrAQuote) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--log-file", R"(C:\Users\ann\.vonra\agent.log)"},
       R"(--log-file C:\Users\ann\.vonra\agent.log)"},
      {{"--log-file", R"(C:\Users\Ann Lee\.vonra\agent.log)"},
       R"(--log-file "C:\Users\Ann Lee\.vonra\agent.log")"},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(C:\dir with blank\)"},
       R"("C:\dir with blank\")"},   // the backslash stays before the quote
      {{"a", "", "b"}, "a  b"},      // an empty argument disappears
      {{"tab\there"}, "tab\there"},  // tabs do not cause quoting
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(joinArgs(c.args), c.want);
  }
}

TEST(UTF16LE, TwoBytesPerUnitLowFirstAfterTheMark) {
  EXPECT_EQ(utf16LE(""), std::string("\xFF\xFE", 2));
  EXPECT_EQ(utf16LE("A\u00e9"), std::string("\xFF\xFE"
                                            "A\0\xE9\0",
                                            6));
  // Beyond the basic plane: a surrogate pair; a bad byte: U+FFFD.
  EXPECT_EQ(utf16LE("\U0001F600"), std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));
  EXPECT_EQ(utf16LE("\xff"), std::string("\xFF\xFE\xFD\xFF", 4));
}

class TaskSchedulerTest : public ::testing::Test {
 protected:
  support::TempHome home_;
  FakePrograms fakes_{home_, {"schtasks", "taskkill", "tasklist"}};
  TaskScheduler scheduler_;
};

TEST_F(TaskSchedulerTest, RegistersTheTaskFromAnXMLFileInUTF16) {
  home_.Set("TMPDIR", home_.Root().string());
  const Launch launch{R"(C:\Users\Ann Lee\AppData\Local\vonraio\vonrad.exe)",
                      {"--log-file", R"(C:\Users\Ann Lee\.vonra\agent.log)"}};
  ASSERT_TRUE(scheduler_.Register(launch));

  const auto calls = fakes_.Calls("schtasks");
  ASSERT_EQ(calls.size(), 3u);
  const std::string create = calls[0];
  ASSERT_EQ(create.rfind("/Create|/TN|vonraio|/XML|", 0), 0u) << create;
  EXPECT_TRUE(create.ends_with(".xml|/F|")) << create;
  const std::string file = create.substr(24, create.size() - 24 - 4);
  EXPECT_TRUE(std::filesystem::path(file).filename().string().starts_with("vonra-task-")) << file;
  EXPECT_FALSE(std::filesystem::exists(file)) << "the definition file is deleted";
  // Then the task of earlier versions goes.
  EXPECT_EQ(calls[1], "/End|/TN|Vonra Agent|");
  EXPECT_EQ(calls[2], "/Delete|/TN|Vonra Agent|/F|");

  const std::string bytes = fakes_.TaskXML();
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(bytes.size() % 2, 0u) << "every character takes two bytes";
  const std::string user = platform::AccountName().value_or("");
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\" version=\"1.2\">\n"
      "  <RegistrationInfo>\n"
      "    <Description>Keeps this machine reachable through vonraio.</Description>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "      <UserId>" +
      user +
      "</UserId>\n"
      "    </LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>" +
      user +
      "</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>LeastPrivilege</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>false</Hidden>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <Priority>7</Priority>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>C:\\Users\\Ann Lee\\AppData\\Local\\vonraio\\vonrad.exe</Command>\n"
      "      <Arguments>--log-file &#34;C:\\Users\\Ann Lee\\.vonra\\agent.log&#34;</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n";
  EXPECT_EQ(fromUTF16LE(bytes), want);
}

TEST_F(TaskSchedulerTest, ReportsWhatSchtasksSays) {
  struct Case {
    std::string output;
    int status;
    Status want;
  };
  const std::string detail = "Task Scheduler task \"vonraio\", starts at logon";
  const Case cases[] = {
      {"TaskName: \\vonraio\nStatus: Running\n", 0, {true, true, detail}},
      {"TaskName: \\vonraio\nStatus: Ready\n", 0, {true, false, detail}},
      {"ERROR: The system cannot find the file specified.\n",
       1,
       {false, false, "not registered with Task Scheduler"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    fakes_.Answer("schtasks", "Query", c.output, c.status);
    const Status got = scheduler_.Query();
    EXPECT_EQ(got.registered, c.want.registered);
    EXPECT_EQ(got.running, c.want.running);
    EXPECT_EQ(got.detail, c.want.detail);
  }
  EXPECT_EQ(fakes_.Calls("schtasks").back(), "/Query|/TN|vonraio|/FO|LIST|");
}

TEST_F(TaskSchedulerTest, ExpectedConditionsAreNoFailure) {
  fakes_.Answer("schtasks", "Run", "ERROR: The task is Already Running.\n", 1);
  EXPECT_TRUE(scheduler_.Start());
  fakes_.Answer("schtasks", "Run", "ERROR: Access is denied.\n", 1);
  auto refused = scheduler_.Start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "schtasks run: exit status 1: ERROR: Access is denied.");

  fakes_.Answer("schtasks", "Delete", "ERROR: The system cannot find the file specified.\n", 1);
  EXPECT_TRUE(scheduler_.Unregister());
  EXPECT_EQ(fakes_.Calls("taskkill").back(), "/F|/IM|vonrad.exe|");
  fakes_.Answer("schtasks", "Delete", "ERROR: Access is denied.\n", 1);
  EXPECT_FALSE(scheduler_.Unregister());

  fakes_.Answer("schtasks", "Create", "ERROR: bad XML\n", 1);
  auto created = scheduler_.Register(Launch{"C:\\p\\vonra.exe", {"up"}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "schtasks create: exit status 1: ERROR: bad XML");
}

TEST_F(TaskSchedulerTest, StoppingWaitsUntilTheBackgroundProgramHasGone) {
  fakes_.Answer("tasklist", "FI",
                "INFO: No tasks are running which match the specified criteria.\n", 0);
  scheduler_.StopRunning();
  EXPECT_EQ(fakes_.Calls("schtasks"), std::vector<std::string>{"/End|/TN|vonraio|"});
  EXPECT_EQ(fakes_.Calls("taskkill"), std::vector<std::string>{"/F|/IM|vonrad.exe|"});
  EXPECT_EQ(fakes_.Calls("tasklist"), std::vector<std::string>{"/FI|IMAGENAME eq vonrad.exe|/NH|"});
}

}  // namespace
}  // namespace vonra::autostart
