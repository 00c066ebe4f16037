/*
 * Tests the UI layer's display-free behaviour through the JSON lines each call appends to the
 * trace file: the trace path and its folders, string escaping, concurrent writers, message boxes,
 * tray icons, registered messages and popup menus. UiTraceTest saves and clears ZELTO_UI_TRACE
 * around each test. Most tests then point the variable at a file below their ScopedMachine root,
 * while the default-path tests leave it unset. UiMenuTest also aims the trace at menu.trace and
 * clears the menu chooser on teardown. Whole-file comparisons rely on each trace call appending
 * exactly one newline-terminated line, which lines_of splits back apart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/ui.h"
#include "tests/support/temp_dir.h"

namespace platform::ui {
namespace {

using testing_support::read_file;
using testing_support::ScopedMachine;

// Splits on '\n' with getline, so a final newline does not add an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An empty saved value is restored as unset, so a variable that was set to an empty string does
// not come back as set.
class UiTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("ZELTO_UI_TRACE")) saved_ = v;
    unsetenv("ZELTO_UI_TRACE");
  }
  void TearDown() override {
    if (saved_.empty()) unsetenv("ZELTO_UI_TRACE");
    else setenv("ZELTO_UI_TRACE", saved_.c_str(), 1);
  }
  ScopedMachine machine_;
  std::string saved_;
};

// Without a session runtime folder the trace goes in a folder of the user's own below the
// machine's runtime folder; a name someone else took first is not written into.
TEST_F(UiTraceTest, DefaultPathIsInAFolderOfTheUsersOwnBelowTheRuntimeFolder) {
  // For uid 1000 the expected file would be <root>/run/corvala/users/1000/ui-1000.trace. The name
  // is the same in every case; only whether anything is written there changes.
  const std::string uid = std::to_string(getuid());
  const std::string users = machine_.root() + "/run/corvala/users";
  const std::string own = users + "/" + uid;
  const std::string expected = own + "/ui-" + uid + ".trace";
  const std::string elsewhere = machine_.root() + "/elsewhere";
  struct Case {
    const char* name;
    std::function<void()> before;
    bool written;
  };
  const Case cases[] = {
      {"nothing there yet", [] {}, true},
      {"the user's folder left by an earlier run", [&] { ASSERT_EQ(mkdir(own.c_str(), 0700), 0); }, true},
      {"a folder at the name that others may enter", [&] { ASSERT_EQ(mkdir(own.c_str(), 0755), 0); }, false},
      {"a folder at the name of another user's",
       [&] {
         ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
         ASSERT_EQ(chown(own.c_str(), getuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       false},
      {"a link at the name", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), own.c_str()), 0); }, false},
  };
  // Each case rebuilds the run tree from nothing, with a users folder of mode 01777 that anyone
  // may write into. before() then places what sits at the user's name, so no case sees another's
  // leftovers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(machine_.root() + "/run");
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directories(elsewhere);
    ASSERT_EQ(mkdir((machine_.root() + "/run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((machine_.root() + "/run/corvala").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(users.c_str(), 0755), 0);
    ASSERT_EQ(chmod(users.c_str(), 01777), 0);
    c.before();
    EXPECT_EQ(trace_path(), expected);
    trace("tray", {{"tip", "Norvex"}});
    struct stat st {};
    // lstat does not follow links, so this proves the user's folder is a real directory. Masking
    // with 07777 makes the mode exactly 0700, with no sticky or set-id bits.
    if (c.written) {
      EXPECT_EQ(read_file(expected), "{\"event\":\"tray\",\"tip\":\"Norvex\"}\n");
      ASSERT_EQ(stat(expected.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(lstat(own.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, getuid());
    } else {
      // This passes if nothing is at the path or if what is there is not a regular file. An empty
      // elsewhere shows the link was not followed into it.
      EXPECT_NE(lstat(expected.c_str(), &st) == 0 && S_ISREG(st.st_mode), true) << "nothing written there";
      EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    }
  }
}

// Made where the system has not: the shared folder for every user, the user's own for the user.
TEST_F(UiTraceTest, TheFoldersOnTheWayAreMadeWithTheirModes) {
  // Nothing exists below the root here, so this one call must create the shared folder as 01777
  // and the user's folder as 0700.
  const std::string users = machine_.root() + "/run/corvala/users";
  trace("tray", {});
  struct stat st {};
  ASSERT_EQ(stat(users.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(stat((users + "/" + std::to_string(getuid())).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(UiTraceTest, EnvironmentNamesTheFileAndEventsAppend) {
  const std::string path = machine_.root() + "/elsewhere/my.trace";
  setenv("ZELTO_UI_TRACE", path.c_str(), 1);
  EXPECT_EQ(trace_path(), path);
  trace("a", {});
  // An empty value is written as "" rather than dropped, and the second call appends after the
  // first line.
  trace("b", {{"k1", "v1"}, {"k2", ""}});
  EXPECT_EQ(read_file(path), "{\"event\":\"a\"}\n{\"event\":\"b\",\"k1\":\"v1\",\"k2\":\"\"}\n");
}

TEST_F(UiTraceTest, StringsAreEscapedAsJson) {
  struct Case {
    std::string raw;
    std::string json;
  };
  const Case cases[] = {
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\file", "\"C:\\\\dir\\\\file\""},
      {"line1\nline2\r\tend", "\"line1\\u000Aline2\\u000D\\u0009end\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1f\x7f", "\"\\u001F\x7f\""},
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},  // bytes from 0x80 up pass unchanged
  };
  const std::string path = machine_.root() + "/escape.trace";
  setenv("ZELTO_UI_TRACE", path.c_str(), 1);
  std::string expected;
  for (const Case& c : cases) {
    trace(c.raw, {{c.raw, c.raw}});
    expected += "{\"event\":" + c.json + "," + c.json + ":" + c.json + "}\n";
  }
  EXPECT_EQ(read_file(path), expected);
}

// 8 writers of 200 lines each must leave exactly 1600 lines. Each line must be whole, and one
// writer's lines must come in its own order, though lines of different writers may interleave.
TEST_F(UiTraceTest, ConcurrentWritersProduceWholeLines) {
  const std::string path = machine_.root() + "/concurrent.trace";
  setenv("ZELTO_UI_TRACE", path.c_str(), 1);
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  constexpr size_t kPayload = 3000;  // long lines make a torn write likely if writes were split
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string payload(kPayload, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i)
        trace("w", {{"t", std::to_string(t)}, {"i", std::to_string(i)}, {"p", payload}});
    });
  }
  for (auto& w : writers) w.join();

  std::map<int, int> next;  // per writer, the next line number expected
  const auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  for (const std::string& line : lines) {
    const std::string key = "\"t\":\"";
    const auto t_pos = line.find(key);
    ASSERT_NE(t_pos, std::string::npos) << line.substr(0, 80);
    // atoi stops at the closing quote, so for "t":"5" it reads 5.
    const int t = std::atoi(line.c_str() + t_pos + key.size());
    ASSERT_TRUE(t >= 0 && t < kThreads);
    const std::string expected = "{\"event\":\"w\",\"t\":\"" + std::to_string(t) + "\",\"i\":\"" +
                                 std::to_string(next[t]++) + "\",\"p\":\"" +
                                 std::string(kPayload, static_cast<char>('a' + t)) + "\"}";
    ASSERT_EQ(line, expected);
  }
}

// With no display, the answer depends only on the buttons, as the cases show: Ok boxes return
// kIdOk and YesNo boxes return kIdNo.
TEST_F(UiTraceTest, MessageBoxIsTracedAndAnsweredByItsButtons) {
  const std::string path = machine_.root() + "/box.trace";
  setenv("ZELTO_UI_TRACE", path.c_str(), 1);
  struct Case {
    Icon icon;
    Buttons buttons;
    int answer;
    const char* line;
  };
  const Case cases[] = {
      {Icon::Information, Buttons::Ok, kIdOk,
       R"({"event":"box","icon":"information","buttons":"ok","caption":"Norvex","text":"Hello \"you\""})"},
      {Icon::Warning, Buttons::Ok, kIdOk,
       R"({"event":"box","icon":"warning","buttons":"ok","caption":"Norvex","text":"Hello \"you\""})"},
      {Icon::Error, Buttons::Ok, kIdOk,
       R"({"event":"box","icon":"error","buttons":"ok","caption":"Norvex","text":"Hello \"you\""})"},
      {Icon::Question, Buttons::YesNo, kIdNo,
       R"({"event":"box","icon":"question","buttons":"yesno","caption":"Norvex","text":"Hello \"you\""})"},
      {Icon::None, Buttons::YesNo, kIdNo,
       R"({"event":"box","icon":"none","buttons":"yesno","caption":"Norvex","text":"Hello \"you\""})"},
  };
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_EQ(message_box("Hello \"you\"", "Norvex", c.icon, c.buttons), c.answer);
    expected += std::string(c.line) + "\n";
  }
  EXPECT_EQ(read_file(path), expected);
}

// The add has an empty balloon_text and traces only its own line. The modify gives a text, so a
// balloon line follows the tray_modify line. The callback 0x8000 is printed in decimal as 32768,
// and UTF-8 bytes pass through unchanged.
TEST_F(UiTraceTest, TrayCallsAreTracedAndNonEmptyBalloonsShown) {
  const std::string path = machine_.root() + "/tray.trace";
  setenv("ZELTO_UI_TRACE", path.c_str(), 1);
  TrayIcon icon;
  icon.window = 4;
  icon.id = 1;
  icon.callback_message = 0x8000;
  icon.icon = 135;
  icon.tip = "Tip \"one\"";
  icon.balloon_title = "Title";
  icon.balloon_icon = 133;
  icon.balloon_timeout_ms = 10000;
  EXPECT_TRUE(tray_add(icon));
  icon.icon = 133;
  icon.balloon_text = "Ready\xE2\x80\xA6";
  EXPECT_TRUE(tray_modify(icon));
  EXPECT_TRUE(tray_delete(4, 1));
  const std::string common = R"("window":"4","id":"1","callback":"32768",)";
  const std::string tail = R"("tip":"Tip \"one\"",)";
  EXPECT_EQ(read_file(path), R"({"event":"tray_add",)" + common + R"("icon":"135",)" + tail +
                                 R"("info":"","info_title":"Title","info_icon":"133","timeout":"10000"})"
                                 "\n" +
                                 R"({"event":"tray_modify",)" + common + R"("icon":"133",)" + tail +
                                 R"("info":"Ready)"
                                 "\xE2\x80\xA6"
                                 R"(","info_title":"Title","info_icon":"133","timeout":"10000"})"
                                 "\n"
                                 R"({"event":"balloon","window":"4","id":"1","title":"Title","text":"Ready)"
                                 "\xE2\x80\xA6"
                                 R"(","icon":"133","timeout":"10000"})"
                                 "\n"
                                 R"({"event":"tray_delete","window":"4","id":"1"})"
                                 "\n");
}

// An icon is known by its window and id together. A call that is refused is traced as the event
// name with _failed.
TEST_F(UiTraceTest, OnlyAnIconThatWasAddedCanBeModified) {
  const std::string path = machine_.root() + "/tray.trace";
  setenv("ZELTO_UI_TRACE", path.c_str(), 1);
  TrayIcon icon;
  icon.window = 9;
  icon.id = 1;
  icon.balloon_text = "Shown?";
  TrayIcon other = icon;
  other.id = 2;
  TrayIcon elsewhere = icon;
  elsewhere.window = 10;

  struct Step {
    const char* what;
    std::function<bool()> call;
    bool result;
    const char* event;  // what the trace records for the call
  };
  const Step steps[] = {
      {"modify before any add", [&] { return tray_modify(icon); }, false, "tray_modify_failed"},
      {"add", [&] { return tray_add(icon); }, true, "tray_add"},
      {"modify the added icon", [&] { return tray_modify(icon); }, true, "tray_modify"},
      {"same id, other window", [&] { return tray_modify(elsewhere); }, false, "tray_modify_failed"},
      {"other id, same window", [&] { return tray_modify(other); }, false, "tray_modify_failed"},
      {"delete another", [&] { return tray_delete(9, 2); }, false, "tray_delete_failed"},
      {"still there", [&] { return tray_modify(icon); }, true, "tray_modify"},
      {"delete it", [&] { return tray_delete(9, 1); }, true, "tray_delete"},
      {"modify after delete", [&] { return tray_modify(icon); }, false, "tray_modify_failed"},
  };
  for (const Step& step : steps) {
    // Removing the file before each step makes lines[0] the line of this step alone.
    std::remove(path.c_str());
    EXPECT_EQ(step.call(), step.result) << step.what;
    const std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_FALSE(lines.empty()) << step.what;
    // rfind with position 0 only matches at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind(std::string("{\"event\":\"") + step.event + "\"", 0), 0u) << step.what << ": " << lines[0];
    // A balloon shows with the add or a modification that succeeds, never with a refused one.
    const bool balloon = std::string(step.event) == "tray_add" || std::string(step.event) == "tray_modify";
    EXPECT_EQ(lines.size(), balloon ? 2u : 1u) << step.what;
  }
}

// The number is the same for names that differ only in case, and registered numbers fall in 0xC000
// to 0xFFFF.
TEST_F(UiTraceTest, RegisteredMessagesAreStablePerNameWhateverTheCase) {
  const uint32_t first = register_window_message("TaskbarCreated");
  EXPECT_GE(first, 0xC000u);
  EXPECT_LE(first, 0xFFFFu);
  EXPECT_EQ(register_window_message("taskbarcreated"), first);
  const uint32_t other = register_window_message("SomethingElse");
  EXPECT_NE(other, first);
  EXPECT_GE(other, 0xC000u);
}

class UiMenuTest : public UiTraceTest {
 protected:
  void SetUp() override {
    UiTraceTest::SetUp();
    setenv("ZELTO_UI_TRACE", (machine_.root() + "/menu.trace").c_str(), 1);
  }
  void TearDown() override {
    set_menu_chooser(nullptr);
    UiTraceTest::TearDown();
  }
  // Covers each item flag. It includes a command with id 0, which cannot be told apart from a
  // dismissal, and a disabled submenu holding an otherwise enabled command.
  static std::vector<MenuItem> sample() {
    MenuItem off = MenuItem::command(12, "Off");
    off.disabled = true;
    MenuItem grey = MenuItem::command(13, "Grey");
    grey.grayed = true;
    MenuItem checked = MenuItem::command(14, "Tick");
    checked.checked = true;
    MenuItem closed = MenuItem::submenu("Closed", {MenuItem::command(31, "Inner")});
    closed.disabled = true;
    return {MenuItem::command(11, "On"),
            off,
            grey,
            checked,
            MenuItem::command(0, "Label"),
            MenuItem::separator(),
            MenuItem::submenu("Sub", {MenuItem::command(21, "Deep"), MenuItem::separator()}),
            closed};
  }
};

// The chooser must receive the items unchanged. Its pick is returned only when it names an enabled
// command reached through enabled submenus; any other pick gives 0.
TEST_F(UiMenuTest, OnlyEnabledCommandsCanBeChosen) {
  struct Case {
    uint32_t pick;
    uint32_t result;
  };
  const Case cases[] = {{11, 11}, {14, 14}, {21, 21},  // enabled, checked, inside a submenu
                        {12, 0},  {13, 0},             // disabled, grayed
                        {31, 0},                       // inside a disabled submenu
                        {99, 0},  {0, 0}};             // not in the menu, dismissed
  for (const Case& c : cases) {
    std::vector<MenuItem> seen;
    set_menu_chooser([&](const std::vector<MenuItem>& items) {
      seen = items;
      return c.pick;
    });
    EXPECT_EQ(track_popup_menu(5, sample()), c.result) << c.pick;
    EXPECT_EQ(seen, sample());
  }
  set_menu_chooser(nullptr);
  // With no chooser set, the menu is dismissed.
  EXPECT_EQ(track_popup_menu(5, sample()), 0u) << "the default chooser dismisses";
}

// Submenus nest their items under "items" and separators carry only their type. Flags are written
// as digit strings, and the chosen id closes the line.
TEST_F(UiMenuTest, MenuIsTracedWithItsItemsAndTheChoice) {
  set_menu_chooser([](const std::vector<MenuItem>&) { return 21u; });
  track_popup_menu(5, {MenuItem::command(11, "On \"x\""), MenuItem::separator(),
                       MenuItem::submenu("Sub", {MenuItem::command(21, "Deep")})});
  EXPECT_EQ(read_file(machine_.root() + "/menu.trace"),
            R"({"event":"menu","window":"5","items":[)"
            R"({"type":"command","id":"11","text":"On \"x\"","disabled":"0","grayed":"0","checked":"0"},)"
            R"({"type":"separator"},)"
            R"({"type":"submenu","text":"Sub","disabled":"0","grayed":"0","checked":"0","items":[)"
            R"({"type":"command","id":"21","text":"Deep","disabled":"0","grayed":"0","checked":"0"}]}],)"
            R"("chosen":"21"})"
            "\n");
}

}  // namespace
}  // namespace platform::ui
