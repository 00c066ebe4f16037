// The hidden window, tray menu, boxes and dialogs of the real program, driven through the UI
// control channel the way a user (or the desktop) would drive them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/norvex_machine.h"
#include "tests/support/ui_control_client.h"

using namespace testing_support;

namespace {

// Message ids for the channel's "post <message> <wparam> <lparam>" command: a tray item travels as
// the wparam of kWmCommand, while kIdmClosePairDlg is posted as a message of its own.
constexpr const char* kWmCommand = "273";
constexpr const char* kIdmTrayPair = "0x8005";
constexpr const char* kIdmClosePairDlg = "0x8012";
constexpr const char* kIdmTrayUnpair = "0x8015";

// Each test runs the real program with a bus node and its machine settings, and drives it through
// the UI control socket named by ZELTO_UI_CONTROL.
class NorvexWindow : public ::testing::Test {
 protected:
  // The settings are written before the process starts, and the client connects only once the log
  // shows the first session; the connection must be up by then.
  void start(const std::string& machine_lines = "", std::map<std::string, std::string> env = {}) {
    m.add_bus_node();
    m.machine_settings(machine_lines);
    env["ZELTO_UI_CONTROL"] = socket_path();
    process = m.start({}, 0, env);
    ASSERT_TRUE(wait_for_text(m.log_path(), "SESSION SEQUENCE 1")) << read_file(m.log_path());
    ui = std::make_unique<UiControlClient>(socket_path());
    ASSERT_TRUE(ui->connected());
  }
  std::string socket_path() const { return m.path("ui.sock"); }
  std::string log() const { return read_file(m.log_path()); }
  std::string trace() const { return read_file(m.trace_path()); }
  // Both wait up to 10 s for the text to appear anywhere in the file, so a line written before the
  // triggering command also satisfies them.
  bool log_has(const std::string& text) { return wait_for_text(m.log_path(), text, std::chrono::seconds(10)); }
  bool trace_has(const std::string& text) { return wait_for_text(m.trace_path(), text, std::chrono::seconds(10)); }
  // A termination signal must end the program with exit code 0.
  void stop() {
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
  }
  // Polls the channel's state until it shows `needle` (an open box, menu or dialog).
  bool state_has(const std::string& needle) {
    // Polls every 10 ms for up to 10 s; the reply is searched as plain text, so a needle is a
    // fragment of its JSON.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ui->command("state").find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Right click on the icon and choose an item of the menu.
  void choose(const std::string& item) {
    // The pick is sent only after a non-empty menu list shows in the state, and its reply need
    // only begin with "ok".
    ASSERT_EQ(ui->command("rightclick"), "ok");
    ASSERT_TRUE(state_has("\"menus\":[{"));
    ASSERT_EQ(ui->command("pick " + item).rfind("ok", 0), 0u) << item;
  }

  NorvexMachine m;
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<UiControlClient> ui;
};

TEST_F(NorvexWindow, ExitAnsweredNoThenYesWithASecondExitIgnoredMeanwhile) {
  start();
  // Answering no to the exit question keeps the program running.
  choose("Exit");
  ASSERT_TRUE(state_has("Do you want to really exit Corvala Zelto Application?"));
  ASSERT_EQ(ui->command("answer no"), "ok");
  ASSERT_TRUE(log_has("Exit (N)"));
  EXPECT_TRUE(process->running());

  choose("Exit");
  ASSERT_TRUE(state_has("Do you want to really exit Corvala Zelto Application?"));
  // The question runs its own message loop: the menu still works and a second Exit is refused.
  choose("Exit");
  ASSERT_TRUE(log_has("Ignoring the multiple exit reqs"));
  ASSERT_EQ(ui->command("answer yes"), "ok");
  // The yes answer ends the program through its ordinary teardown, with exit code 0.
  EXPECT_EQ(process->wait(), 0);
  std::string l = log();
  EXPECT_NE(l.find("Exit (Y)"), std::string::npos);
  EXPECT_NE(l.find("Cleared thread handles and events"), std::string::npos) << "the supervisor ends the ordinary way";
  EXPECT_NE(l.find("************ Norvex Exited *************"), std::string::npos);
}

TEST_F(NorvexWindow, UnpairAskedTwiceThenConfirmed) {
  start();
  // Unpair is posted straight as a command message rather than picked from the menu; the second
  // post arrives while the question is still open.
  const std::string unpair = std::string("post ") + kWmCommand + " " + kIdmTrayUnpair + " 0";
  ASSERT_EQ(ui->command(unpair), "ok");
  ASSERT_TRUE(state_has("Do you want to really Unpair Phone from Corvala Zelto Application?"));
  ASSERT_EQ(ui->command(unpair), "ok");
  ASSERT_TRUE(log_has("Ignoring the multiple Unpair reqs"));
  ASSERT_EQ(ui->command("answer yes"), "ok");
  ASSERT_TRUE(log_has("Unpair (Y)"));
  // Unpair ends the session but not the program, so the test stops the program itself.
  EXPECT_TRUE(process->running()) << "Unpair ends the session, not the program";
  stop();
}

TEST_F(NorvexWindow, AboutOpensOnceAtATime) {
  start();
  choose("About Corvala Zelto");
  ASSERT_TRUE(state_has("\"name\":\"About\""));
  choose("About Corvala Zelto");
  // Messages are handled in order: once a later event shows in the log, the second About command
  // has been handled inside the open dialog.
  ASSERT_EQ(ui->command("lock"), "ok");
  ASSERT_TRUE(log_has("WTS_SESSION_LOCK"));
  ASSERT_EQ(ui->command("dialog press 1"), "ok");
  ASSERT_TRUE(trace_has("\"event\":\"dialog_close\""));
  std::string t = trace();
  std::size_t opens = 0;
  // Each search restarts one past the previous hit; a count of one means the second About command
  // opened no second dialog.
  for (std::size_t at = t.find("dialog_open"); at != std::string::npos; at = t.find("dialog_open", at + 1)) ++opens;
  EXPECT_EQ(opens, 1u);
  stop();
}

TEST_F(NorvexWindow, QueryEndSessionAnswersWithinFourSeconds) {
  start();
  // The clock starts before the command, so the four-second limit covers the whole shutdown up to
  // the exit.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(ui->command("queryendsession"), "ok");
  EXPECT_EQ(process->wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
  std::string l = log();
  EXPECT_NE(l.find("WM_QUERYENDSESSION"), std::string::npos);
  EXPECT_NE(l.find("Mutex handle is closed gracefully"), std::string::npos);
  EXPECT_NE(l.find("zelto_shutdown_event is set"), std::string::npos);
}

TEST_F(NorvexWindow, CloseReleasesTheInstanceAndEndsTheProgram) {
  start();
  // A close request also ends the program with exit 0 and releases the instance mutex.
  ASSERT_EQ(ui->command("close"), "ok");
  EXPECT_EQ(process->wait(), 0);
  std::string l = log();
  EXPECT_NE(l.find("WM_CLOSE"), std::string::npos);
  EXPECT_NE(l.find("Mutex handle is closed gracefully"), std::string::npos);
}

TEST_F(NorvexWindow, PowerSessionAndSettingsEvents) {
  // The time scale multiplies the program's timed waits (0.01 turns a 2.5 s wait into 25 ms), so
  // the suspend wait ends within the test's polls.
  start("", {{"ZELTO_TIME_SCALE", "0.01"}});
  struct Case {
    const char* command;
    const char* line;
  };
  // The rows run in order against one process; the log prints lparam before wparam, so "post 689 5
  // 1" reads back as lparam= 1 wparam= 5.
  const Case cases[] = {
      {"suspend", "PBT_APMSUSPEND Entering into Suspend state (suspend_state = TRUE)"},
      {"suspend", "wait time starts"},
      {"resume", "PBT_APMRESUMEAUTOMATIC: Resumed from Suspend state (suspend_state = FALSE)"},
      {"power 0", "PBT_APMQUERYSUSPEND"},
      {"power 10", "PBT_APMPOWERSTATUSCHANGE"},
      {"power 99", "Enter into Sleep state: 0x63"},
      {"lock", "WTS_SESSION_LOCK "},
      {"unlock", "WTS_SESSION_UNLOCK "},
      {"post 689 5 1", "WM_WTSSESSION_CHANGE:: lparam= 1  wparam= 5 "},
      {"settingchange", "WM_WININICHANGE:: lparam= 0  wparam= 0"},
      {"endsession", "WM_ENDSESSION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(ui->command(c.command), "ok");
    EXPECT_TRUE(log_has(c.line));
  }
  // After the taskbar is recreated, the program adds its icon again, which the trace records as
  // tray_add.
  ASSERT_EQ(ui->command("taskbarcreated"), "ok");
  EXPECT_TRUE(trace_has("\"event\":\"tray_add\"")) << trace();
  stop();
}

TEST_F(NorvexWindow, AudioWarningsShowTheirBoxOnlyWhenWarningsAreOn) {
  // With WRN_MSGBOX_EN at 0, the warning text goes to the log only, and the trace shows no box
  // with it.
  start("\"WRN_MSGBOX_EN\"=dword:00000000\n");
  ASSERT_EQ(ui->command("post 0x800E 0 0"), "ok");
  ASSERT_TRUE(log_has("No Speaker device found. Connect external speaker and restart Corvala Zelto Vevivuzir,"));
  EXPECT_EQ(trace().find("No Speaker device found"), std::string::npos);
  stop();
}

TEST_F(NorvexWindow, PairCodeDialogStoresTheCodeAndAManualPairMode) {
  start();
  ASSERT_EQ(ui->command(std::string("post ") + kWmCommand + " " + kIdmTrayPair + " 0"), "ok");
  ASSERT_TRUE(trace_has("\"name\":\"PairCode\""));
  // A second Pair command while the dialog is open only focuses it.
  ASSERT_EQ(ui->command(std::string("post ") + kWmCommand + " " + kIdmTrayPair + " 0"), "ok");
  ASSERT_TRUE(trace_has("\"event\":\"focus\""));
  // The code is typed into control 1000 and confirmed with button 1; the program then writes it
  // and a Manual PairMode to the user's store under the home folder.
  ASSERT_EQ(ui->command("dialog text 1000 ABCD2345"), "ok");
  ASSERT_EQ(ui->command("dialog press 1"), "ok");
  ASSERT_TRUE(trace_has("\"event\":\"dialog_close\""));
  std::string user = read_file(m.home() + "/.config/corvala/user.reg");
  EXPECT_NE(user.find("\"Paircode\"=\"ABCD2345\""), std::string::npos) << user;
  EXPECT_NE(user.find("\"PairMode\"=\"Manual\""), std::string::npos) << user;
  EXPECT_EQ(log().find("ABCD2345"), std::string::npos) << "the code is never logged";
  EXPECT_EQ(trace().find("ABCD2345"), std::string::npos) << "nor traced";
  stop();
}

TEST_F(NorvexWindow, OpenPairingDialogIsClosedFromOutside) {
  // With IP_PAIRING_EN at 1, the Pair command opens the IPPairing dialog instead of PairCode.
  start("\"IP_PAIRING_EN\"=dword:00000001\n");
  ASSERT_EQ(ui->command(std::string("post ") + kWmCommand + " " + kIdmTrayPair + " 0"), "ok");
  ASSERT_TRUE(trace_has("\"name\":\"IPPairing\""));
  ASSERT_EQ(ui->command(std::string("post ") + kIdmClosePairDlg + " 0 0"), "ok");
  ASSERT_TRUE(trace_has("\"event\":\"dialog_close\""));
  // A dialog closed from outside reports code "3" in its dialog_close trace event.
  EXPECT_NE(trace().find("\"code\":\"3\""), std::string::npos) << trace();
  stop();
}

TEST_F(NorvexWindow, IpPairingDialogReadsBlankFieldsAsZero) {
  start("\"IP_PAIRING_EN\"=dword:00000001\n");
  ASSERT_EQ(ui->command(std::string("post ") + kWmCommand + " " + kIdmTrayPair + " 0"), "ok");
  ASSERT_TRUE(trace_has("\"name\":\"IPPairing\""));
  // The blank fields read as zero, giving 192, 0, 2, 0; read with the least significant byte
  // first, as the expected value shows, the bytes give 2*65536 + 192 = 131264.
  ASSERT_EQ(ui->command("dialog text 1010 192..2."), "ok");
  ASSERT_EQ(ui->command("dialog press 1"), "ok");
  // 192.0.2.0 in network order read as a signed number.
  EXPECT_TRUE(log_has("Entered ipAddress 131264 (192.0.2.0)"));
  stop();
}

}  // namespace
