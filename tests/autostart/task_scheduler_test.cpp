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

// Lines of `schtasks /Query /TN vonraio /FO CSV /V /NH` as Windows writes
// them in three languages (accented letters as the bytes of the OEM code
// page 850, "ü" 0x81, "é" 0x82 …), the task's instance running (Last Result
// 267009) or not.
const std::string kEnglishRunning =
    "\r\n\"DESKTOP-1\",\"\\vonraio\",\"N/A\",\"Running\",\"Interactive only\","
    "\"10/5/2024 9:12:01 AM\",\"267009\",\"DESKTOP-1\\ann\","
    "\"C:\\Users\\ann\\AppData\\Local\\vonraio\\vonrad.exe --log-file "
    "C:\\Users\\ann\\.vonra\\agent.log\",\"N/A\",\"Keeps this machine reachable through "
    "vonraio.\",\"Enabled\",\"Disabled\",\"Stop On Battery Mode\",\"DESKTOP-1\\ann\","
    "\"Disabled\",\"Disabled\",\"Scheduling data is not available in this format.\","
    "\"At logon time\",\"N/A\",\"N/A\",\"N/A\",\"N/A\",\"N/A\",\"N/A\",\"N/A\",\"N/A\","
    "\"N/A\"\r\n";
const std::string kGermanRunning =
    "\"PC-ZOE\",\"\\vonraio\",\"Nicht zutreffend\",\"Wird ausgef\x81hrt\",\"Nur interaktiv\","
    "\"05.10.2024 09:12:01\",\"267009\",\"PC-ZOE\\zo\x89\",\"C:\\Users\\Zo\x89, "
    "\"\"Ann\"\"\\AppData\\Local\\vonraio\\vonrad.exe\",\"Nicht zutreffend\","
    "\"Keeps this machine reachable through vonraio.\",\"Aktiviert\"\r\n";
const std::string kGermanReady =
    "\"PC-ZOE\",\"\\vonraio\",\"Nicht zutreffend\",\"Bereit\",\"Nur interaktiv\","
    "\"05.10.2024 09:12:01\",\"1\",\"PC-ZOE\\zo\x89\"\r\n";
const std::string kFrenchRunning =
    "\"PC-ANNE\",\"\\vonraio\",\"N/A\",\"En cours d'ex\x82\x63ution\",\"Interactif uniquement\","
    "\"05/10/2024 09:12:01\",\"267009\",\"PC-ANNE\\anne\"\r\n";
const std::string kFrenchNeverRan =
    "\"PC-ANNE\",\"\\vonraio\",\"N/A\",\"Pr\x88t\",\"Interactif uniquement\","
    "\"N/A\",\"267011\",\"PC-ANNE\\anne\"\r\n";

TEST(CSVFields, SplitsAtCommasOutsideQuotes) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"("a","b","c")", {"a", "b", "c"}},
      {"\"a\",\"b\"\r", {"a", "b"}},
      {R"("C:\Users\Zo, Ann\vonrad.exe","x")", {R"(C:\Users\Zo, Ann\vonrad.exe)", "x"}},
      {R"("say ""hi""",1)", {R"(say "hi")", "1"}},
      {R"("",,"")", {"", "", ""}},
      {"", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(csvFields(c.line), c.want);
  }
}

TEST(TaskRunning, ReadsTheLastResultInAnyLanguage) {
  struct Case {
    std::string name;
    std::string output;
    bool want;
  };
  const Case cases[] = {
      {"English, running", kEnglishRunning, true},
      {"German, running", kGermanRunning, true},
      {"German, ready", kGermanReady, false},
      {"French, running", kFrenchRunning, true},
      {"French, never ran", kFrenchNeverRan, false},
      // One line per trigger: any running one counts.
      {"two lines", kGermanReady + kGermanRunning, true},
      // The word alone proves nothing: it is English and may stand anywhere.
      {"a status word but not the result",
       "\"H\",\"\\vonraio\",\"N/A\",\"Running\",\"x\",\"y\",\"0\"\r\n", false},
      // Another task's line, or too few columns.
      {"another task", "\"H\",\"\\other\",\"N/A\",\"Running\",\"x\",\"y\",\"267009\"\r\n", false},
      {"a task whose name ends the same",
       "\"H\",\"\\notvonraio\",\"N/A\",\"Running\",\"x\",\"y\",\"267009\"\r\n", false},
      {"too few columns", "\"H\",\"\\vonraio\",\"267009\"\r\n", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(taskRunning(c.output), c.want);
  }
}

TEST_F(TaskSchedulerTest, ReportsTheTaskInAnyLanguage) {
  struct Case {
    std::string name;
    std::string output;
    int status;
    Status want;
  };
  const std::string detail = "Task Scheduler task \"vonraio\", starts at logon";
  const std::string not_registered = "not registered with Task Scheduler";
  const Case cases[] = {
      {"English, running", kEnglishRunning, 0, {true, true, detail}},
      {"German, running", kGermanRunning, 0, {true, true, detail}},
      {"French, running", kFrenchRunning, 0, {true, true, detail}},
      {"German, ready", kGermanReady, 0, {true, false, detail}},
      {"French, never ran", kFrenchNeverRan, 0, {true, false, detail}},
      {"English, no such task",
       "ERROR: The system cannot find the file specified.\r\n",
       1,
       {false, false, not_registered}},
      {"German, no such task",
       "FEHLER: Das System kann die angegebene Datei nicht finden.\r\n",
       1,
       {false, false, not_registered}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.Answer("schtasks", "Query", c.output, c.status);
    const Status got = scheduler_.Query();
    EXPECT_EQ(got.registered, c.want.registered);
    EXPECT_EQ(got.running, c.want.running);
    EXPECT_EQ(got.detail, c.want.detail);
  }
  EXPECT_EQ(fakes_.Calls("schtasks").back(), "/Query|/TN|vonraio|/FO|CSV|/V|/NH|");
}

TEST_F(TaskSchedulerTest, StartingARunningTaskSucceedsInAnyLanguage) {
  struct Case {
    std::string name;
    std::string run_output;  // schtasks /Run refuses
    std::string query_output;
    int query_status;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"English, already running", "ERROR: The task is already running.\r\n", kEnglishRunning, 0,
       ""},
      {"French, already running",
       "ERREUR : La t\x83\x63he est d\x82j\x85 en cours d'ex\x82\x63ution.\r\n", kFrenchRunning, 0,
       ""},
      {"German, refused, not running", "FEHLER: Zugriff verweigert\r\n", kGermanReady, 0,
       "schtasks run: exit status 1: FEHLER: Zugriff verweigert"},
      {"English, refused, not registered", "ERROR: Access is denied.\r\n",
       "ERROR: The system cannot find the file specified.\r\n", 1,
       "schtasks run: exit status 1: ERROR: Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.Answer("schtasks", "Run", c.run_output, 1);
    fakes_.Answer("schtasks", "Query", c.query_output, c.query_status);
    auto started = scheduler_.Start();
    if (c.want_error.empty()) {
      EXPECT_TRUE(started) << started.error().Message();
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().Message(), c.want_error);
    }
  }
  // When /Run succeeds there is nothing to ask.
  fakes_.Answer("schtasks", "Run", "SUCCESS: Attempted to run the scheduled task \"vonraio\".\r\n",
                0);
  fakes_.Answer("schtasks", "Query", "", 1);
  EXPECT_TRUE(scheduler_.Start());
  EXPECT_EQ(fakes_.Calls("schtasks").back(), "/Run|/TN|vonraio|");
}

TEST_F(TaskSchedulerTest, DeletingWhatIsNotRegisteredSucceedsInAnyLanguage) {
  struct Case {
    std::string name;
    std::string delete_output;
    std::string query_output;
    int query_status;
    bool want_ok;
  };
  const Case cases[] = {
      {"English, not registered", "ERROR: The system cannot find the file specified.\r\n",
       "ERROR: The system cannot find the file specified.\r\n", 1, true},
      {"French, not registered", "ERREUR : Le fichier sp\x82\x63ifi\x82 est introuvable.\r\n",
       "ERREUR : Le fichier sp\x82\x63ifi\x82 est introuvable.\r\n", 1, true},
      {"German, refused, still registered", "FEHLER: Zugriff verweigert\r\n", kGermanReady, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.Answer("schtasks", "Delete", c.delete_output, 1);
    fakes_.Answer("schtasks", "Query", c.query_output, c.query_status);
    auto removed = scheduler_.Unregister();
    EXPECT_EQ(static_cast<bool>(removed), c.want_ok);
    if (!c.want_ok && !removed) {
      EXPECT_EQ(removed.error().Message(),
                "schtasks delete: exit status 1: FEHLER: Zugriff verweigert");
    }
    EXPECT_EQ(fakes_.Calls("taskkill").back(), "/F|/IM|vonrad.exe|");
  }
}

TEST_F(TaskSchedulerTest, ARegistrationSchtasksRefusesIsAnError) {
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
