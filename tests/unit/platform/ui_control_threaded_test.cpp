// The UI control channel driven through its socket: OS events and tray clicks posted to their windows,
// commands it refuses, and the socket file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/unit/platform/ui_control_fixture.h"

namespace platform::ui {
namespace {

using namespace control_testing;
using testing_support::file_exists;
using testing_support::write_file;

TEST_F(UiControlTest, OsEventsArriveAtTheEventWindowAsTheirMessages) {
  struct Case {
    const char* command;
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
  };
  const Case cases[] = {
      {"lock", kWmWtsSessionChange, 7, 0},
      {"unlock", kWmWtsSessionChange, 8, 0},
      {"suspend", kWmPowerBroadcast, 4, 0},
      {"resume", kWmPowerBroadcast, 18, 0},
      {"power 10", kWmPowerBroadcast, 10, 0},
      {"power 0x0B", kWmPowerBroadcast, 11, 0},
      {"queryendsession", kWmQueryEndSession, 0, 0},
      {"endsession", kWmEndSession, 1, 0},
      {"close", kWmClose, 0, 0},
      {"taskbarcreated", register_window_message("TaskbarCreated"), 0, 0},
      {"settingchange", kWmWinIniChange, 0, 0},
      {"post 0x8013 2 -1", 0x8013, 2, -1},
      {"post 32773 0x10 0x20", 0x8005, 16, 32},
      // The ends of the 64-bit range: a wparam is a word (a minus gives its two's complement), an
      // lparam a signed number.
      {"power -9223372036854775808", kWmPowerBroadcast, uintptr_t{1} << 63, 0},
      {"post 0x8013 0xFFFFFFFFFFFFFFFF -9223372036854775808", 0x8013, UINTPTR_MAX, INTPTR_MIN},
      {"post 4294967295 -1 9223372036854775807", UINT32_MAX, UINTPTR_MAX, INTPTR_MAX},
  };
  Client client(socket_);
  ASSERT_TRUE(client.connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(client.send(c.command), "ok");
    Msg msg;
    ASSERT_TRUE(get_message(msg));
    EXPECT_EQ(msg.hwnd, window_);
    EXPECT_EQ(msg.message, c.message);
    EXPECT_EQ(msg.wparam, c.wparam);
    EXPECT_EQ(msg.lparam, c.lparam);
  }
  // The command and what it posted are in the trace.
  EXPECT_NE(read_file(trace_).find(R"({"event":"control","command":"lock","reply":"ok","window":")" +
                                   std::to_string(window_) + R"(","message":"689","wparam":"7","lparam":"0"})"),
            std::string::npos);
}

TEST_F(UiControlTest, TrayClicksGoToTheIconsWindowWithItsCallback) {
  TrayIcon icon;
  icon.window = window_;
  icon.id = 3;
  icon.callback_message = kWmApp;
  ASSERT_TRUE(tray_add(icon));
  Client client(socket_);
  EXPECT_EQ(client.send("rightclick"), "ok");
  icon.callback_message = kWmApp + 1;
  ASSERT_TRUE(tray_modify(icon));
  EXPECT_EQ(client.send("leftclick"), "ok");
  Msg right;
  Msg left;
  ASSERT_TRUE(get_message(right));
  ASSERT_TRUE(get_message(left));
  EXPECT_EQ(right.hwnd, window_);
  EXPECT_EQ(right.message, kWmApp);
  EXPECT_EQ(right.wparam, 3u);
  EXPECT_EQ(right.lparam, 0x0204);
  EXPECT_EQ(left.message, kWmApp + 1);
  EXPECT_EQ(left.lparam, 0x0201);

  tray_delete(window_, 4);  // another icon: this one stays
  EXPECT_EQ(client.send("rightclick"), "ok");
  tray_delete(window_, 3);
  EXPECT_EQ(client.send("rightclick"), "error no tray icon");
}

TEST_F(UiControlTest, MalformedOrUnfitCommandsAreRefused) {
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"", "error empty command"},
      {"fly", "error unknown command"},
      {"lock now", "error unknown command"},
      {"power", "error unknown command"},
      {"power x", "error power takes a number"},
      {"post 1 2", "error post takes MSG WPARAM LPARAM"},
      {"post 1 2 0xZZ", "error post takes MSG WPARAM LPARAM"},
      // Numbers beyond what their field holds are refused, never wrapped into another value.
      {"power -18446744073709551615", "error power takes a number"},
      {"power -9223372036854775809", "error power takes a number"},
      {"power 18446744073709551616", "error power takes a number"},
      {"post 4294967297 0 0", "error post takes MSG WPARAM LPARAM"},
      {"post -1 0 0", "error post takes MSG WPARAM LPARAM"},
      {"post 1 0 9223372036854775808", "error post takes MSG WPARAM LPARAM"},
      {"post 1 0 -9223372036854775809", "error post takes MSG WPARAM LPARAM"},
      {"dialog press 4294967297", "error dialog needs a control id"},
      {"dialog press -2147483649", "error dialog needs a control id"},
      {"answer maybe", "error answer takes yes, no or ok"},
      {"answer yes", "error no box"},
      {"pick 3", "error no menu"},
      {"dismiss", "error no menu"},
      {"dialog press 1", "error no dialog"},
      {"dialog press", "error dialog needs a control id"},
      {"dialog check 1 2", "error check takes 0 or 1"},
      {"dialog wave 1", "error unknown dialog input"},
  };
  Client client(socket_);
  for (const Case& c : cases) EXPECT_EQ(client.send(c.command), c.reply) << c.command;
  EXPECT_EQ(client.send("state"),
            "ok {\"boxes\":[],\"menus\":[],\"dialogs\":[],\"event_window\":\"" + std::to_string(window_) + "\"}");
  set_event_window(0);
  EXPECT_EQ(client.send("lock"), "error no event window");
  set_event_window(window_ + 1000);
  EXPECT_EQ(client.send("close"), "error window gone");
  EXPECT_NE(read_file(trace_).find(R"({"event":"control","command":"fly","reply":"error unknown command"})"),
            std::string::npos);
}

TEST_F(UiControlTest, SocketIsPrivateAndAStaleOneIsReplaced) {
  struct stat st {};
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(start_control_channel(machine_.root() + "/second.sock")) << "one channel at a time";
  stop_control_channel();
  EXPECT_FALSE(file_exists(socket_));

  // A socket left by a process that died is replaced.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(stale, 1), 0);
  EXPECT_FALSE(start_control_channel(socket_)) << "a socket somebody serves is left alone";
  close(stale);
  ASSERT_TRUE(start_control_channel(socket_));
  Client client(socket_);
  EXPECT_EQ(client.send("lock"), "ok");
  stop_control_channel();

  // Anything but a socket is left alone.
  write_file(socket_, "mine");
  EXPECT_FALSE(start_control_channel(socket_));
  EXPECT_EQ(read_file(socket_), "mine");
}

}  // namespace
}  // namespace platform::ui
