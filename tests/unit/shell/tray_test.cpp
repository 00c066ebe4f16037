/*
 * Checks the tray as the user sees it. One group of tests builds the menu from a state, a pairing
 * mode, a web configuration flag, an exit setting and a phone address, then posts the chosen
 * command to a window. The other group checks the icon record and the add, modify, balloon and
 * delete calls made by init_tray, update_tray, show_tray_balloon, readd_tray_icon,
 * recreate_tray_icon and remove_tray_icon. The UI layer writes each call to a trace file that
 * tray_trace splits into events and fields. A menu chooser callback stands in for the user's
 * click, and posted commands are read back by draining the window's queue up to a sentinel
 * message.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "common/settings.h"
#include "common/soft_device_state.h"
#include "link/pairing/pairing_session.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/ui.h"
#include "shell/config.h"
#include "shell/menu_ids.h"
#include "shell/tray_texts.h"
#include "softdev/soft_device.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_shell.h"
#include "tests/unit/shell/tray_trace.h"

using platform::ui::MenuItem;
using testing_support::read_file;
using testing_support::TempDir;
using tray_trace::events;
using tray_trace::field;
using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

// The owner window handle given to init_tray, which shows up as "7" in the trace.
constexpr platform::Hwnd kWindow = 7;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZELTO_UI_TRACE", (dir / "ui.trace").c_str(), 1);
    // Every test starts with balloons, the icon and the Exit item enabled, and a test switches off
    // only the one it examines.
    settings_.NOTIFY_MSG_EN = 1;
    settings_.NOTIFY_ICON_EN = 1;
    settings_.SHOW_EXIT = 1;
  }
  void TearDown() override {
    platform::ui::tray_delete(kWindow, kTrayIconId);  // the next test starts without an icon
    // The chooser is cleared so a later test does not pick with this test's callback.
    platform::ui::set_menu_chooser(nullptr);
    unsetenv("ZELTO_UI_TRACE");
  }
  std::string trace() { return read_file(dir / "ui.trace"); }
  void clear_trace() { std::remove((dir / "ui.trace").c_str()); }

  PairingSessionScope pairing_session_;
  SoftDeviceScope device_;
  TempDir dir;
  Settings settings_;  // the shell is given its settings: none is installed
  // The shell takes settings_ and so is declared after it, which makes sure settings_ already
  // exists when the shell is built.
  TestShell shell_{settings_};
  Tray& tray_ = shell_.tray;
};

// ---- The menu ----

// One line per menu: "text#COMMAND" with (d) disabled and (g) grayed, "-" a separator,
// "text{...}" a submenu, items joined by "|".
std::string describe(const std::vector<MenuItem>& items) {
  // Known command ids print by name, and any other id prints as its number.
  static const std::map<uint32_t, std::string> names = {{IDM_TRAY_ABOUT, "ABOUT"},
                                                        {IDM_TRAY_PAIR, "PAIR"},
                                                        {IDM_TRAY_UNPAIR, "UNPAIR"},
                                                        {IDM_TRAY_WEB_UI, "WEB_UI"},
                                                        {IDM_TRAY_EXIT, "EXIT"}};
  std::string out;
  for (const MenuItem& item : items) {
    if (!out.empty()) out += '|';
    if (item.kind == MenuItem::Kind::Separator) {
      out += '-';
      continue;
    }
    out += item.text;
    // Items with id 0, such as "Pairing..." and the status lines, get no "#" part.
    if (item.id != 0) out += '#' + (names.count(item.id) ? names.at(item.id) : std::to_string(item.id));
    if (item.disabled) out += "(d)";
    if (item.grayed) out += "(g)";
    if (item.checked) out += "(c)";
    // A submenu is described recursively inside braces.
    if (item.kind == MenuItem::Kind::Submenu) out += '{' + describe(item.items) + '}';
  }
  return out;
}

// Only the first occurrence is erased, and a missing part leaves the text unchanged.
void erase_part(std::string& text, const std::string& part) {
  if (auto pos = text.find(part); pos != std::string::npos) text.erase(pos, part.size());
}

TEST(TrayMenu, ItemsFollowStateModeWebConfigurationAndExitSetting) {
  // The menu with every option on (Manual pairing, web configuration received, SHOW_EXIT); the
  // other combinations drop Unpair (not Manual), grey nothing but disable the web item (no
  // configuration yet) and drop the Exit tail (no SHOW_EXIT).
  const std::string paired = "Zelto Status{Paired|-|192.0.2.10(d)(g)}";
  // Indexed by state value, with the trailing comments giving the index. The loop below derives
  // each other combination from these lines.
  const std::string all_on[] = {
      "About Corvala Zelto#ABOUT|-|Exit#EXIT",                       // 0
      "About Corvala Zelto#ABOUT|Pair with Phone#PAIR|-|Exit#EXIT",  // 1
      "About Corvala Zelto#ABOUT|Pair with Phone#PAIR|-|Exit#EXIT",  // 2
      "About Corvala Zelto#ABOUT|Pair with Phone#PAIR|-|Exit#EXIT",  // 3
      "About Corvala Zelto#ABOUT|Pairing...|-|Exit#EXIT",            // 4
      "About Corvala Zelto#ABOUT|Unpair with Phone#UNPAIR|Launch Phone Web UI#WEB_UI|" + paired + "|-|Exit#EXIT",
      "About Corvala Zelto#ABOUT|Unpair with Phone#UNPAIR|Launch Phone Web UI#WEB_UI|" + paired + "|-|Exit#EXIT",
      "About Corvala Zelto#ABOUT|Unpair with Phone#UNPAIR|Launch Phone Web UI#WEB_UI|" + paired + "|-|Exit#EXIT",
      "About Corvala Zelto#ABOUT|Unpair with Phone#UNPAIR|Launch Phone Web UI#WEB_UI|" + paired + "|-|Exit#EXIT",
      "About Corvala Zelto#ABOUT|Unpair with Phone#UNPAIR|Launch Phone Web UI#WEB_UI|"
      "Zelto Status{Zelto Mode|-|192.0.2.10(d)(g)}|-|Exit#EXIT",  // 9
  };
  for (int state = NOT_INITIALIZED; state <= ZELTO_MODE; ++state) {
    for (int mode : {PAIR_MODE_INVALID, PAIR_MODE_AUTO, PAIR_MODE_MANUAL}) {
      for (int web : {0, 1}) {
        for (uint32_t show_exit : {0u, 1u}) {
          std::string expected = all_on[state];
          // Unpair appears only in manual mode.
          if (mode != PAIR_MODE_MANUAL) erase_part(expected, "|Unpair with Phone#UNPAIR");
          if (web == 0) {
            // "#WEB_UI" is 7 characters long, so the insert puts "(d)" right after the id, giving
            // "Launch Phone Web UI#WEB_UI(d)".
            if (auto pos = expected.find("#WEB_UI"); pos != std::string::npos) expected.insert(pos + 7, "(d)");
          }
          // Without SHOW_EXIT, both the separator and Exit go.
          if (show_exit == 0) erase_part(expected, "|-|Exit#EXIT");
          // The arguments are the state, the pairing mode, the web configuration flag, the exit
          // setting and the phone's address text.
          const auto items = tray_menu_items({state, mode, web, show_exit, "192.0.2.10"});
          EXPECT_EQ(describe(items), expected)
              << "state " << state << " mode " << mode << " web " << web << " exit " << show_exit;
        }
      }
    }
  }
  // Two combinations spelled out, so that the derivation above cannot hide a fault.
  EXPECT_EQ(describe(tray_menu_items({PAIRED, PAIR_MODE_AUTO, 0, 0, "10.1.2.3"})),
            "About Corvala Zelto#ABOUT|Launch Phone Web UI#WEB_UI(d)|Zelto Status{Paired|-|10.1.2.3(d)(g)}");
  EXPECT_EQ(describe(tray_menu_items({ENUMERATING, PAIR_MODE_MANUAL, 1, 0, "10.1.2.3"})),
            "About Corvala Zelto#ABOUT|Pairing...");
}

TEST(TrayMenu, StatusTextByState) {
  // States 0 and 3 read Disconnected, 1 and 2 read Not Paired, 4 to 8 read Paired, and 9 reads
  // Zelto Mode. Values outside 0 to 9 give an empty text.
  const char* expected[] = {"Disconnected", "Not Paired", "Not Paired", "Disconnected", "Paired",
                            "Paired",       "Paired",     "Paired",     "Paired",       "Zelto Mode"};
  for (int state = 0; state <= ZELTO_MODE; ++state) EXPECT_STREQ(tray_status_text(state), expected[state]) << state;
  EXPECT_STREQ(tray_status_text(-1), "");
  EXPECT_STREQ(tray_status_text(10), "");
}

// Drains the main queue up to a sentinel; the WM_COMMAND ids posted before it.
std::vector<uintptr_t> posted_commands(platform::Hwnd window) {
  // The sentinel is posted after the menu's command, so it comes out of the queue last and marks
  // where the drain stops.
  constexpr uint32_t kSentinel = platform::kWmApp + 0x100;
  EXPECT_TRUE(platform::post_message(window, kSentinel, 0, 0));
  std::vector<uintptr_t> ids;
  platform::Msg msg;
  // Messages other than WM_COMMAND are dropped, and the sentinel itself is not kept.
  while (platform::get_message(msg) && msg.message != kSentinel) {
    if (msg.message == platform::kWmCommand) ids.push_back(msg.wparam);
  }
  return ids;
}

TEST_F(TrayTest, MenuPostsTheChosenCommandAndNothingForAnItemThatCannotBeChosen) {
  // A window only to receive the posts. Its procedure returns 0 for everything, and the drain
  // reads the queue directly.
  const platform::Hwnd window = platform::create_window(
      "test", "tray", [](platform::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
  ASSERT_NE(window, 0u);
  device_->Soft_device_state.store(PAIRED);
  pairing_session_->pair_mode.store(PAIR_MODE_MANUAL);
  pairing_session_->web_config_received.store(0);
  // The phone's address becomes the disabled, grayed line of the status submenu.
  pairing_session_->set_phone_ip_text("192.0.2.44");

  struct Case {
    uint32_t pick;
    std::vector<uintptr_t> posted;
  };
  const Case cases[] = {
      {IDM_TRAY_UNPAIR, {IDM_TRAY_UNPAIR}},
      {IDM_TRAY_EXIT, {IDM_TRAY_EXIT}},
      {IDM_TRAY_WEB_UI, {}},  // present but disabled until the web configuration arrives
      {IDM_TRAY_PAIR, {}},    // not in this state's menu
      {0, {}},                // dismissed
  };
  for (const Case& c : cases) {
    std::vector<MenuItem> seen;
    // The chooser records the items it was shown and returns this case's pick, with 0 meaning
    // dismissed.
    platform::ui::set_menu_chooser([&](const std::vector<MenuItem>& items) {
      seen = items;
      return c.pick;
    });
    ShowTrayMenu(shell_.ctx, window);
    // Only an item that is in the menu and enabled posts its command. Every other pick posts
    // nothing.
    EXPECT_EQ(posted_commands(window), c.posted) << c.pick;
    // The menu is the same in every case, so only the pick differs.
    EXPECT_EQ(describe(seen),
              "About Corvala Zelto#ABOUT|Unpair with Phone#UNPAIR|Launch Phone Web UI#WEB_UI(d)|"
              "Zelto Status{Paired|-|192.0.2.44(d)(g)}|-|Exit#EXIT");
  }
  const auto menus = events(trace(), "menu");
  // Each ShowTrayMenu writes one menu event to the trace.
  ASSERT_EQ(menus.size(), std::size(cases));
  EXPECT_EQ(field(menus[0], "chosen"), std::to_string(IDM_TRAY_UNPAIR));
  // A pick of the disabled web item is recorded as chosen 0.
  EXPECT_EQ(field(menus[2], "chosen"), "0");

  // Once the web configuration has arrived, the same item is enabled and its pick is posted.
  pairing_session_->web_config_received.store(1);
  platform::ui::set_menu_chooser([](const std::vector<MenuItem>&) { return IDM_TRAY_WEB_UI; });
  ShowTrayMenu(shell_.ctx, window);
  EXPECT_EQ(posted_commands(window), std::vector<uintptr_t>{IDM_TRAY_WEB_UI});
  platform::destroy_window(window);
}

// ---- The icon ----

TEST_F(TrayTest, SetUpFillsTheRecordAndAddsTheNotPairedIcon) {
  init_tray(tray_, settings_, kWindow);
  {
    const NotifyIconData nid = tray_.record();
    EXPECT_EQ(nid.cbSize, 508u);
    EXPECT_EQ(nid.hWnd, kWindow);
    EXPECT_EQ(nid.uID, 1u);
    EXPECT_EQ(nid.uFlags, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO | NIF_GUID);
    EXPECT_EQ(nid.uCallbackMessage, 0x8000u);
    EXPECT_EQ(nid.dwInfoFlags, NIIF_USER | NIIF_LARGE_ICON);
    EXPECT_EQ(nid.hBalloonIcon, IDI_TRAY_PAIRED);
  }
  // The "TaskbarCreated" message is registered at set-up and its id is kept in the tray, so a
  // taskbar restart can be recognised.
  EXPECT_NE(tray_.taskbar_created_msg.load(), 0u);
  EXPECT_EQ(tray_.taskbar_created_msg.load(), platform::ui::register_window_message("TaskbarCreated"));

  const auto adds = events(trace(), "tray_add");
  ASSERT_EQ(adds.size(), 1u);
  // 32768 is the callback 0x8000 in decimal. The info text is empty, so adding the icon shows no
  // balloon.
  const std::map<std::string, std::string> expected = {{"window", "7"},
                                                       {"id", "1"},
                                                       {"callback", "32768"},
                                                       {"icon", "135"},
                                                       {"tip", "Corvala Zelto Vevivuzir - Not Paired"},
                                                       {"info", ""},
                                                       {"info_title", "Corvala Zelto Vevivuzir"},
                                                       {"info_icon", "133"},
                                                       {"timeout", "10000"}};
  for (const auto& [key, value] : expected) EXPECT_EQ(field(adds[0], key), value) << key;
  EXPECT_TRUE(events(trace(), "balloon").empty());

  remove_tray_icon(tray_);
  // Removing the icon gives one delete for the same window and id.
  const auto deletes = events(trace(), "tray_delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(field(deletes[0], "window"), "7");
  EXPECT_EQ(field(deletes[0], "id"), "1");
}

TEST_F(TrayTest, WithoutAnIconEveryModificationFailsAndNoBalloonIsShown) {
  // With NOTIFY_ICON_EN at 0, init_tray adds no icon, so every later modification is refused.
  settings_.NOTIFY_ICON_EN = 0;
  init_tray(tray_, settings_, kWindow);
  recreate_tray_icon(tray_, settings_);
  readd_tray_icon(tray_, settings_);
  show_tray_balloon(tray_, settings_, kBalloonInitiated);
  update_tray(tray_, settings_, IDI_TRAY_PAIRED, kTipPaired, kBalloonPaired);
  EXPECT_TRUE(events(trace(), "tray_add").empty());
  EXPECT_TRUE(events(trace(), "tray_modify").empty()) << trace();
  EXPECT_TRUE(events(trace(), "balloon").empty()) << trace();
  // The calls are still made, as the other functions run unchanged; the shell refuses them.
  const auto failed = events(trace(), "tray_modify_failed");
  // Two of the calls end as refused modifications, and the last one is update_tray's, carrying its
  // icon.
  ASSERT_EQ(failed.size(), 2u) << trace();
  EXPECT_EQ(field(failed[1], "icon"), "133");
  EXPECT_EQ(field(failed[1], "info_title"), "") << "the title is set only for an icon that is added";
  const NotifyIconData nid = tray_.record();
  EXPECT_EQ(nid.hIcon, IDI_TRAY_PAIRED) << "the record follows the events all the same";
}

TEST_F(TrayTest, AfterTheIconIsRemovedModificationsFailUntilItIsAddedAgain) {
  // After this the icon is gone, so the next modifications are neither traced as modifications nor
  // shown as balloons.
  init_tray(tray_, settings_, kWindow);
  remove_tray_icon(tray_);  // WM_DESTROY
  clear_trace();
  update_tray(tray_, settings_, IDI_TRAY_PAIRED, kTipPaired, kBalloonPaired);
  show_tray_balloon(tray_, settings_, kBalloonInitiated);
  EXPECT_TRUE(events(trace(), "tray_modify").empty()) << trace();
  EXPECT_TRUE(events(trace(), "balloon").empty()) << trace();

  recreate_tray_icon(tray_, settings_);  // a restarted taskbar: the icon is there again, its balloon dropped
  // Once the icon is back, an update shows its balloon again.
  update_tray(tray_, settings_, IDI_TRAY_ZELTO_MODE, kTipZeltoMode, kBalloonActivated);
  const auto balloons = events(trace(), "balloon");
  ASSERT_EQ(balloons.size(), 1u) << trace();
  EXPECT_EQ(field(balloons[0], "text"), "Activated");
}

TEST_F(TrayTest, LongTextsAreCutToTheRecordsFields) {
  init_tray(tray_, settings_, kWindow);
  std::string text;
  // 200 letters cycling A to Z.
  for (int i = 0; i < 200; ++i) text += static_cast<char>('A' + i % 26);
  update_tray(tray_, settings_, IDI_TRAY_ZELTO_MODE, text.c_str(), text.c_str());
  {
    const NotifyIconData nid = tray_.record();
    // The tip is cut to 127 characters, while the info text keeps up to 255.
    EXPECT_EQ(std::string(nid.szTip), text.substr(0, 127));
    EXPECT_EQ(std::string(nid.szInfo), text);  // 200 fit in 255
  }
  const std::string longer = text + text;  // 400
  // At 400 characters both texts are cut, and show_tray_balloon cuts its text the same way.
  update_tray(tray_, settings_, IDI_TRAY_ZELTO_MODE, longer.c_str(), longer.c_str());
  show_tray_balloon(tray_, settings_, longer.c_str());
  {
    const NotifyIconData nid = tray_.record();
    EXPECT_EQ(std::string(nid.szTip), longer.substr(0, 127));
    EXPECT_EQ(std::string(nid.szInfo), longer.substr(0, 255));
  }
  const auto modifies = events(trace(), "tray_modify");
  // Three modifications: two from update_tray and one from show_tray_balloon.
  ASSERT_EQ(modifies.size(), 3u);
  EXPECT_EQ(field(modifies[0], "tip"), text.substr(0, 127));
  EXPECT_EQ(field(modifies[1], "info"), longer.substr(0, 255));
  EXPECT_EQ(field(modifies[2], "info"), longer.substr(0, 255));
}

TEST_F(TrayTest, EventsChangeIconTipAndBalloonTogetherAndEmptyBalloonRemovesIt) {
  init_tray(tray_, settings_, kWindow);
  clear_trace();
  update_tray(tray_, settings_, IDI_TRAY_PAIRED, kTipPaired, kBalloonPaired);
  // An empty balloon text modifies the icon with empty info and shows no balloon.
  update_tray(tray_, settings_, IDI_TRAY_PAIRED, kTipPaired, kBalloonNone);  // heartbeat: the balloon goes away
  update_tray(tray_, settings_, IDI_TRAY_ZELTO_MODE, kTipZeltoMode, kBalloonActivated);
  // show_tray_balloon keeps the current icon and tip and changes only the info text.
  show_tray_balloon(tray_, settings_, kBalloonInitiated);

  const auto modifies = events(trace(), "tray_modify");
  ASSERT_EQ(modifies.size(), 4u);
  const char* expected[][3] = {{"133", "Corvala Zelto Vevivuzir - Paired", "Paired"},
                               {"133", "Corvala Zelto Vevivuzir - Paired", ""},
                               {"134", "Corvala Zelto Vevivuzir - Zelto Mode", "Activated"},
                               {"134", "Corvala Zelto Vevivuzir - Zelto Mode", "Initiated\xE2\x80\xA6"}};
  for (std::size_t i = 0; i < modifies.size(); ++i) {
    EXPECT_EQ(field(modifies[i], "icon"), expected[i][0]) << i;
    EXPECT_EQ(field(modifies[i], "tip"), expected[i][1]) << i;
    EXPECT_EQ(field(modifies[i], "info"), expected[i][2]) << i;
  }
  const auto balloons = events(trace(), "balloon");
  // Three balloons, because the modification with empty info shows none.
  ASSERT_EQ(balloons.size(), 3u);
  EXPECT_EQ(field(balloons[2], "text"), "Initiated\xE2\x80\xA6");
  EXPECT_EQ(field(balloons[2], "title"), "Corvala Zelto Vevivuzir");
  const NotifyIconData nid = tray_.record();
  EXPECT_STREQ(nid.szInfo, "Initiated\x85") << "the record keeps the program's code page";
}

TEST_F(TrayTest, WithoutBalloonSettingIconsAndTipsChangeButNoBalloonIsShown) {
  // With NOTIFY_MSG_EN at 0, updates still change the icon and tip but always carry empty info.
  settings_.NOTIFY_MSG_EN = 0;
  init_tray(tray_, settings_, kWindow);
  update_tray(tray_, settings_, IDI_TRAY_PAIRED, kTipPaired, kBalloonPaired);
  update_tray(tray_, settings_, IDI_TRAY_NOT_PAIRED, kTipInvalidPaircode, kBalloonInvalidPaircode);
  show_tray_balloon(tray_, settings_, kBalloonInitiated);

  const auto modifies = events(trace(), "tray_modify");
  ASSERT_EQ(modifies.size(), 2u) << "show_tray_balloon does nothing";
  EXPECT_EQ(field(modifies[0], "icon"), "133");
  EXPECT_EQ(field(modifies[1], "tip"), "Invalid Paircode. Please retry");
  for (const auto& line : modifies) EXPECT_EQ(field(line, "info"), "");
  EXPECT_TRUE(events(trace(), "balloon").empty());
}

TEST_F(TrayTest, TaskbarRestartReAddsTheCurrentIconWithoutBalloonAndSettingsChangeKeepsIt) {
  init_tray(tray_, settings_, kWindow);
  update_tray(tray_, settings_, IDI_TRAY_PAIRED, kTipPaired, kBalloonPaired);
  clear_trace();

  // The record is added again as it is, including its Paired info, so the old balloon shows once
  // more.
  readd_tray_icon(tray_, settings_);     // WM_WININICHANGE: the record as it is
  // A restarted taskbar gets the same icon and tip but empty info, so no balloon is shown.
  recreate_tray_icon(tray_, settings_);  // "TaskbarCreated"
  const auto adds = events(trace(), "tray_add");
  ASSERT_EQ(adds.size(), 2u);
  for (const auto& line : adds) {
    EXPECT_EQ(field(line, "icon"), "133");
    EXPECT_EQ(field(line, "tip"), "Corvala Zelto Vevivuzir - Paired");
  }
  EXPECT_EQ(field(adds[0], "info"), "Paired");
  EXPECT_EQ(field(adds[1], "info"), "");
  EXPECT_EQ(events(trace(), "balloon").size(), 1u) << "only the settings change shows the old balloon";
}

}  // namespace
