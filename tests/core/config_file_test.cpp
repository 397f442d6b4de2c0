/*
 * Checks how configuration text fills a CommonInfo settings object, both when passed as a string
 * to ApplyConfigText and when read from a directory by ReadConfigFilesIn. Most tests are tables:
 * each row resets the settings, applies one text and compares every getter, so no row depends on
 * the one before. The debug mode is a process-wide flag that a matching LogOutput line switches on
 * and that outlives the settings object, so the fixture clears it in SetUp and TearDown, and the
 * line table clears it again for each row. The disk tests write their files into a temporary
 * directory of their own.
 */
#include "core/config_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/process_flags.h"
#include "support/temp_dir.h"

namespace Vextra {
namespace {

using namespace std::string_view_literals;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDebugMode(false); }
  void TearDown() override { SetDebugMode(false); }

  // Each test gets its own settings object, but the table loops still reset it for every row,
  // because one fixture serves a whole table.
  CommonInfo settings_;
};

// One table row: the app id set before the text is read (skipped when empty), the text, and what
// every getter must return afterwards. An empty expected string means the setting stayed empty.
struct ConfigCase {
  const char* name;
  const char* preset_app_id;  // what the host set before start-up
  std::string_view text;
  const char* app_id;
  const char* server_url;
  const char* game_name;
  const char* log_path;
  const char* ignored_dll;  // the one upper-cased name expected, or "" for none
  bool debug_mode;
};

// The rows show that a line sets at most one value. When a line holds several tags, a fixed order
// decides, not their place on the line: AppId, DomainUrl, IgnoreDlls, IgnoreDllCnt, GameName,
// LogOutput, LogPath. A value runs from its opening tag to a closing tag found after it, else to
// the line end, and is trimmed of blanks and tabs. An empty result leaves the setting as it was.
// In "</AppId><AppId>game42</AppId>" the first closing tag lies before the opening one, so the
// value runs to the line end and keeps the later "</AppId>".
constexpr ConfigCase kLineCases[] = {
    {"plain app id", "", "<AppId>game42</AppId>", "game42", "", "", "", "", false},
    {"blanks and tabs trimmed", "", " \t<AppId> \tgame42\t </AppId>  ", "game42", "", "", "", "", false},
    {"blank inside kept", "", "<AppId>my game</AppId>", "my game", "", "", "", "", false},
    {"no closing tag: to line end", "", "<AppId>game42 \t", "game42", "", "", "", "", false},
    {"closing tag before opening: to line end", "", "</AppId><AppId>game42", "game42", "", "", "", "", false},
    {"first closing tag before opening wins over a later one", "", "</AppId><AppId>game42</AppId>",
     "game42</AppId>", "", "", "", "", false},
    {"text after closing tag ignored", "", "<AppId>game42</AppId>trailing", "game42", "", "", "", "", false},
    {"app id beats domain url on one line", "", "<DomainUrl>https://c.example</DomainUrl><AppId>a1</AppId>",
     "a1", "", "", "", "", false},
    {"domain url beats ignore dlls on one line", "", "<IgnoreDlls>x.dll</IgnoreDlls><DomainUrl>https://d</DomainUrl>",
     "", "https://d", "", "", "", false},
    {"ignore dlls beats ignore count on one line", "", "<IgnoreDllCnt>1</IgnoreDllCnt><IgnoreDlls>y.dll</IgnoreDlls>",
     "", "", "", "", "Y.DLL", false},
    {"ignore count beats game name on one line", "", "<GameName>g</GameName><IgnoreDllCnt>1</IgnoreDllCnt>", "", "",
     "", "", "", false},
    {"game name beats log output on one line", "game42", "<LogOutput>game42</LogOutput><GameName>g</GameName>",
     "game42", "", "g", "", "", false},
    {"log output beats log path on one line", "game42", "<LogPath>p</LogPath><LogOutput>game42</LogOutput>",
     "game42", "", "", "", "", true},
    {"closing comment marker skips line", "host", "<AppId>x</AppId> -->", "host", "", "", "", "", false},
    {"opening comment marker skips line", "host", "<!-- <AppId>x</AppId>", "host", "", "", "", "", false},
    {"lines inside a multi-line comment are read", "", "<!--\n<AppId>inside</AppId>\n-->", "inside", "", "",
     "", "", false},
    {"empty value leaves setting", "host", "<AppId></AppId>", "host", "", "", "", "", false},
    {"blank-only value leaves setting", "host", "<AppId> \t </AppId>", "host", "", "", "", "", false},
    {"tags are case-sensitive", "host", "<appid>x</appid>", "host", "", "", "", "", false},
    {"later line overrides", "", "<AppId>a</AppId>\n<AppId>b</AppId>\n", "b", "", "", "", "", false},
    {"CRLF line ends", "", "<AppId>a\r\n<DomainUrl>https://u.example\r\n", "a", "https://u.example", "", "", "",
     false},
    {"embedded NUL ends the line", "", "<AppId>ab\0cd</AppId>\n<GameName>g</GameName>"sv, "ab", "", "g", "", "",
     false},
    {"domain url", "", "<DomainUrl> https://c.example:8443 </DomainUrl>", "", "https://c.example:8443", "", "", "",
     false},
    {"game name", "", "<GameName>\tHero Quest\t</GameName>", "", "", "Hero Quest", "", "", false},
    {"log path", "", "<LogPath> C:\\logs\\game.log </LogPath>", "", "", "", "C:\\logs\\game.log", "", false},
    {"ignored dll upper-cased", "", "<IgnoreDlls> overlay64.dll </IgnoreDlls>", "", "", "", "", "OVERLAY64.DLL",
     false},
    {"ignore count is discarded", "", "<IgnoreDllCnt>3</IgnoreDllCnt>", "", "", "", "", "", false},
    {"unknown tag and stray text ignored", "h", "<Foo>x</Foo>\nhello\n\n", "h", "", "", "", "", false},
    {"log output matches host app id", "game42", "<LogOutput>game42</LogOutput>", "game42", "", "", "", "", true},
    {"log output with trailing blank does not match", "game42", "<LogOutput>game42 </LogOutput>", "game42", "", "",
     "", "", false},
    {"log output matches earlier app id line", "", "<AppId>game42</AppId>\n<LogOutput>game42</LogOutput>",
     "game42", "", "", "", "", true},
    {"log output compares with app id current at its line", "", "<LogOutput>game42</LogOutput>\n<AppId>game42</AppId>",
     "game42", "", "", "", "", false},
    {"empty log output never matches empty app id", "", "<LogOutput></LogOutput>", "", "", "", "", "", false},
    {"commented log output ignored", "game42", "<!--<LogOutput>game42</LogOutput>-->", "game42", "", "", "", "",
     false},
};

// More rules from the table: a line holding "<!--" or "-->" anywhere is skipped whole, while the
// lines between such markers are still read. Tags are case-sensitive, a later line overrides an
// earlier one, and a CRLF line end is never part of a value.
TEST_F(ConfigFileTest, AppliesLinesByTheRules) {
  for (const ConfigCase& c : kLineCases) {
    SCOPED_TRACE(c.name);
    // Both the settings and the debug flag go back to their start here, because the fixture is set
    // up once for the whole table.
    settings_.ResetForTesting();
    SetDebugMode(false);
    // An empty preset means the host set no app id, so the LogOutput rows without a preset compare
    // only against an app id that the text itself sets.
    if (*c.preset_app_id != '\0') settings_.SetAppId(c.preset_app_id);

    // The sv literal keeps the bytes after the embedded NUL in the view's length, and std::string
    // copies them all. Stopping at the NUL is therefore the parser's work: "ab\0cd</AppId>" gives
    // "ab", and the next line is still read.
    ApplyConfigText(std::string(c.text), settings_);

    EXPECT_EQ(settings_.GetAppId(), c.app_id);
    EXPECT_EQ(settings_.GetServerUrl(), c.server_url);
    EXPECT_EQ(settings_.GetGameName(), c.game_name);
    EXPECT_EQ(settings_.GetConfigLogPath(), c.log_path);
    // An empty expectation means no name was added. Otherwise the set holds exactly that one name,
    // trimmed and upper-cased.
    if (*c.ignored_dll == '\0') {
      EXPECT_TRUE(settings_.GetIgnoredDlls().empty());
    } else {
      EXPECT_EQ(settings_.GetIgnoredDlls(), std::set<std::string>{c.ignored_dll});
    }
    // Debug mode comes on only when a LogOutput value equals, byte for byte, the app id in force
    // at that line. That app id comes from the host or an earlier line, never a later one, and an
    // empty value never matches an empty app id.
    EXPECT_EQ(IsDebugMode(), c.debug_mode);
  }
}

// The OwnDumpWriter value is trimmed first. Then "1" or "true", in any letter case, switches it
// on; any other non-empty word, "trueish" included, switches it off; an empty value leaves it as
// it was.
TEST_F(ConfigFileTest, OwnDumpWriterLineChoosesTheWriterOrder) {
  struct Row {
    const char* name;
    bool before;  // the setting before the text is read
    const char* text;
    bool after;
  };
  const Row rows[] = {
      {"off by default", false, "", false},
      {"1 puts it first", false, "<OwnDumpWriter>1</OwnDumpWriter>", true},
      {"true in any case, trimmed", false, "<OwnDumpWriter> TrUe\t</OwnDumpWriter>", true},
      {"0 takes it back", true, "<OwnDumpWriter>0</OwnDumpWriter>", false},
      {"any other word is off", true, "<OwnDumpWriter>yes</OwnDumpWriter>", false},
      {"a longer word starting with true is off", true, "<OwnDumpWriter>trueish</OwnDumpWriter>", false},
      {"empty value leaves it", true, "<OwnDumpWriter></OwnDumpWriter>", true},
      {"commented line is skipped", false, "<!-- <OwnDumpWriter>1</OwnDumpWriter> -->", false},
      {"later line wins", false, "<OwnDumpWriter>1</OwnDumpWriter>\n<OwnDumpWriter>0</OwnDumpWriter>", false},
      {"an earlier tag on the line decides", false, "<LogPath>p</LogPath><OwnDumpWriter>1</OwnDumpWriter>", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings_.ResetForTesting();
    // Presetting the old value lets the off rows show a line actively turning it off, not just the
    // default staying in place.
    settings_.SetOwnDumpWriterFirst(row.before);
    ApplyConfigText(row.text, settings_);
    EXPECT_EQ(settings_.GetOwnDumpWriterFirst(), row.after);
  }
}

// A CrashDeadline value is taken only as a plain whole number from 1 to 600. Anything else leaves
// both the seconds (10 by default) and the configured flag as they were. The overflow row is 2^32
// + 10, which wrapped into 32 bits would read as 10, the default; the configured flag staying
// false shows the value was refused, not wrapped.
TEST_F(ConfigFileTest, CrashDeadlineLineTakesWholeSecondsFromOneTo600) {
  static const struct {
    const char* name;
    const char* text;
    uint32_t seconds;
    bool configured;  // a line was taken
  } kRows[] = {
      {"default", "", 10, false},
      {"whole seconds", "<CrashDeadline>30</CrashDeadline>", 30, true},
      {"trimmed", "<CrashDeadline> 4\t</CrashDeadline>", 4, true},
      {"the least", "<CrashDeadline>1</CrashDeadline>", 1, true},
      {"the most", "<CrashDeadline>600</CrashDeadline>", 600, true},
      {"zero would leave no time: refused", "<CrashDeadline>0</CrashDeadline>", 10, false},
      {"past the most: refused", "<CrashDeadline>601</CrashDeadline>", 10, false},
      {"a fraction: refused", "<CrashDeadline>2.5</CrashDeadline>", 10, false},
      {"a sign: refused", "<CrashDeadline>-5</CrashDeadline>", 10, false},
      {"digits that overflow: refused", "<CrashDeadline>4294967306</CrashDeadline>", 10, false},
      {"a word: refused", "<CrashDeadline>long</CrashDeadline>", 10, false},
      {"a refused value keeps the one before", "<CrashDeadline>20</CrashDeadline>\n<CrashDeadline>x</CrashDeadline>",
       20, true},
      {"commented line is skipped", "<!-- <CrashDeadline>5</CrashDeadline> -->", 10, false},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    settings_.ResetForTesting();
    ApplyConfigText(row.text, settings_);
    EXPECT_EQ(settings_.GetCrashDeadlineSeconds(), row.seconds);
    EXPECT_EQ(settings_.GetCrashDeadlineConfigured(), row.configured);
  }
}

TEST_F(ConfigFileTest, OnlyTheFirst32IgnoreDllsLinesCount) {
  std::string text;
  for (int i = 1; i <= 33; ++i) text += "<IgnoreDlls>mod" + std::to_string(i) + ".dll</IgnoreDlls>\n";
  ApplyConfigText(text, settings_);

  EXPECT_EQ(settings_.GetIgnoredDlls().size(), 32u);
  EXPECT_TRUE(settings_.IsIgnoredDll("mod32.dll"));
  EXPECT_FALSE(settings_.IsIgnoredDll("mod33.dll"));
}

TEST_F(ConfigFileTest, IgnoreDllsLimitCountsLinesNotFilesOrComments) {
  // Commented lines use no place; each file read starts a fresh count.
  std::string text = "<!-- <IgnoreDlls>skipped.dll</IgnoreDlls> -->\n";
  // Because the commented line is not counted, these 32 lines fill the places exactly, with a32
  // taking the last one.
  for (int i = 1; i <= 32; ++i) text += "<IgnoreDlls>a" + std::to_string(i) + ".dll</IgnoreDlls>\n";
  ApplyConfigText(text, settings_);
  ApplyConfigText("<IgnoreDlls>second.dll</IgnoreDlls>\n", settings_);

  EXPECT_FALSE(settings_.IsIgnoredDll("skipped.dll"));
  EXPECT_TRUE(settings_.IsIgnoredDll("a32.dll"));
  EXPECT_TRUE(settings_.IsIgnoredDll("second.dll"));
}

TEST_F(ConfigFileTest, EmptyIgnoreDllsLinesUseUpPlacesToo) {
  // Lines 1 and 2 carry no name, so a1..a30 fill the 32 places.
  std::string text = "<IgnoreDlls></IgnoreDlls>\n<IgnoreDlls>   </IgnoreDlls>\n";
  for (int i = 1; i <= 31; ++i) text += "<IgnoreDlls>a" + std::to_string(i) + ".dll</IgnoreDlls>\n";
  ApplyConfigText(text, settings_);

  // Thirty names are kept, although 33 lines were read and 32 of them counted.
  EXPECT_EQ(settings_.GetIgnoredDlls().size(), 30u);
  EXPECT_TRUE(settings_.IsIgnoredDll("a30.dll"));
  EXPECT_FALSE(settings_.IsIgnoredDll("a31.dll"));
}

// Every row is applied both as a whole text and as a file read by ReadConfigFilesIn, so the cut at
// kMaxConfigLineBytes must fall at the same byte on both paths.
TEST_F(ConfigFileTest, OverlongLinesAreReadThroughTheirFirstBytes) {
  const size_t max = kMaxConfigLineBytes;
  const std::string blanks(max, ' ');
  struct Row {
    const char* name;
    std::string text;
    std::string app_id;  // "host" is what the host set
    std::string game_name;
  };
  // Traces, with max as the line limit. Row one is 11 + (max - 11) = max bytes before its CRLF.
  // Row two is 11 + (max - 19) + 8 = max, ending in "</AppId>". In row three the cut keeps
  // "<AppId>" and max - 7 letters. Tags must lie wholly within the first max bytes, but comment
  // markers are searched past the cut: "<!--" starting at max - 2 still skips the line. A NUL ends
  // the line before that search, whether it falls before the cut or past it.
  const Row rows[] = {
      // Lines that fit are read exactly, their line end not counted.
      {"value padded to the longest line, CRLF", "<AppId>fits" + blanks.substr(11) + "\r\n<GameName>g</GameName>",
       "fits", "g"},
      {"closing tag at the very end", "<AppId>fits" + blanks.substr(11 + 8) + "</AppId>", "fits", ""},
      // Longer lines: only their first bytes count.
      {"value runs past the cut", "<AppId>" + std::string(max, 'a') + "\n<GameName>g</GameName>",
       std::string(max - 7, 'a'), "g"},
      {"closing tag past the cut", "<AppId>x" + blanks + "</AppId>", "x", ""},
      {"tag past the cut is not seen", blanks + "<AppId>late</AppId>\n<GameName>g</GameName>", "host", "g"},
      {"comment marker past the cut skips the line", "<AppId>x</AppId>" + blanks + "-->\n<GameName>g</GameName>",
       "host", "g"},
      {"comment marker across the cut skips the line",
       "<AppId>x</AppId>" + blanks.substr(16 + 2) + "<!--" + blanks, "host", ""},
      {"comment marker after a NUL past the cut does not count",
       "<AppId>x</AppId>" + blanks + std::string(1, '\0') + "-->", "x", ""},
      {"NUL before the cut ends the line", "<AppId>x" + std::string(1, '\0') + blanks + "-->", "x", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(from_file ? "file read in pieces" : "whole text");
      settings_.ResetForTesting();
      // "host" survives only in rows where the AppId line is skipped or its tag falls past the
      // cut.
      settings_.SetAppId("host");
      if (from_file) {
        vextra_test::TempDir dir{"vextra-config"};
        // The file is written in binary, so CRLF and NUL bytes reach the reader unchanged.
        // VextraConfig64.dat is the name read when HexaCubConfig64.dat is absent.
        FILE* file = std::fopen((dir.path() / "VextraConfig64.dat").string().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(row.text.data(), 1, row.text.size(), file);
        std::fclose(file);
        ASSERT_TRUE(ReadConfigFilesIn(dir.wpath(), settings_));
      } else {
        ApplyConfigText(row.text, settings_);
      }
      EXPECT_EQ(settings_.GetAppId(), row.app_id);
      EXPECT_EQ(settings_.GetGameName(), row.game_name);
    }
  }
}

// Files on disk, in a directory of their own.
class ConfigFilesOnDiskTest : public ConfigFileTest {
 protected:
  // Binary mode stores line ends exactly as given. ASSERT_NE inside this void helper returns only
  // from the helper, not from the test.
  void Write(const char* name, const std::string& content) {
    FILE* file = std::fopen((dir_.path() / name).string().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }

  vextra_test::TempDir dir_{"vextra-config"};
};

// Only the first existing file is read, so the second file's DomainUrl is not merged in. The first
// file's CRLF lines still give whole values.
TEST_F(ConfigFilesOnDiskTest, BothPresentOnlyTheFirstIsRead) {
  Write("HexaCubConfig64.dat", "<AppId>first</AppId>\r\n<GameName>one</GameName>\r\n");
  Write("VextraConfig64.dat", "<AppId>second</AppId>\n<DomainUrl>https://second.example</DomainUrl>\n");

  EXPECT_TRUE(ReadConfigFilesIn(dir_.wpath(), settings_));

  EXPECT_EQ(settings_.GetAppId(), "first");
  EXPECT_EQ(settings_.GetGameName(), "one");
  EXPECT_EQ(settings_.GetServerUrl(), "");
}

// The second file follows the same rules: the LogOutput line matches the app id set one line
// earlier and turns debug mode on, and the DLL name is stored upper-cased.
TEST_F(ConfigFilesOnDiskTest, SecondNameReadWhenFirstIsMissing) {
  Write("VextraConfig64.dat",
        "<AppId>game42</AppId>\r\n<LogOutput>game42</LogOutput>\r\n<IgnoreDlls>hook.dll</IgnoreDlls>");

  EXPECT_TRUE(ReadConfigFilesIn(dir_.wpath(), settings_));

  EXPECT_EQ(settings_.GetAppId(), "game42");
  EXPECT_TRUE(IsDebugMode());
  EXPECT_TRUE(settings_.IsIgnoredDll("HOOK.DLL"));
}

TEST_F(ConfigFilesOnDiskTest, LinesAcrossReadPiecesStayWhole) {
  // The file is read in pieces; the app id line is placed across every offset
  // around 4,096 bytes, its line end split included, and the last line has no end.
  const std::string line = "<AppId> spanning\r\n";
  for (size_t before = 0; before <= line.size(); ++before) {
    SCOPED_TRACE(before);
    settings_.ResetForTesting();
    // The padding is 5 + (4090 - before) + 1 = 4096 - before bytes, so the 18-byte app id line
    // starts at offset 4096 - before. At before = 17, the "\r" is byte 4095 and the "\n" is byte
    // 4096; at 18, the line ends exactly at 4096.
    std::string padding = "<Foo>" + std::string(4096 - before - 6, 'p') + "\n";
    Write("HexaCubConfig64.dat", padding + line + "<GameName>last</GameName>");

    EXPECT_TRUE(ReadConfigFilesIn(dir_.wpath(), settings_));

    EXPECT_EQ(settings_.GetAppId(), "spanning");
    EXPECT_EQ(settings_.GetGameName(), "last");
  }
}

// A directory under the first name does not count as that file, so the second name is read
// instead.
TEST_F(ConfigFilesOnDiskTest, DirectoryWithTheFirstNameIsPassedOver) {
  std::filesystem::create_directory(dir_.path() / "HexaCubConfig64.dat");
  Write("VextraConfig64.dat", "<AppId>second</AppId>\n");

  EXPECT_TRUE(ReadConfigFilesIn(dir_.wpath(), settings_));

  EXPECT_EQ(settings_.GetAppId(), "second");
}

// With neither file present, ReadConfigFilesIn returns false and leaves the settings and the debug
// mode untouched.
TEST_F(ConfigFilesOnDiskTest, NoFileChangesNothing) {
  settings_.SetAppId("host");

  EXPECT_FALSE(ReadConfigFilesIn(dir_.wpath(), settings_));

  EXPECT_EQ(settings_.GetAppId(), "host");
  EXPECT_FALSE(IsDebugMode());
}

}  // namespace
}  // namespace Vextra
