// The debug console's prompt loop, command table and commands, driven through its input as typed
// lines, with the console transcript, the mirror file and the queued HID requests compared.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "common/log.h"
#include "common/soft_device_state.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/passcode.h"
#include "link/pairing/passcode_alphabets.h"
#include "shell/config.h"
#include "shell/debug_console_commands.h"
#include "shell/debug_console_mirror.h"
#include "shell/debug_console_table.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/logger_scope.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/unit/shell/debug_console_run.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

using debug_console_test::ConsoleRun;
using debug_console_test::run_console;

using Req = std::tuple<uint16_t, uint16_t, uint32_t>;

// Flattens each queued HID request to its type, code and value, so a whole run's requests compare
// against a table with one EXPECT_EQ and print readably when they differ.
std::vector<Req> requests(const ConsoleRun& r) {
  std::vector<Req> out;
  for (const auto& h : r.hid) out.emplace_back(h.type, h.code, h.value);
  return out;
}

// Each test gets a fresh pairing session, soft device and logger from these scopes, and the shell
// that run_console builds works on those. Tests set device state and pair mode on them before a
// run. SetUp prepares the passcode alphabets that the encryptIP and decrypt commands use.
class DebugConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { init_passcode_alphabets(); }

  PairingSessionScope pairing_session_;
  SoftDeviceScope device_;
  LoggerScope logger_;
};

// Each row compares its own count of leading characters, and that count can be shorter than its
// text. For example, "statu" finds status but "stat" does not, and "encryptIx" finds encryptIP.
// Rows differ in case, too: status and pairmode ignore it, while quit, mute and killTask do not.
// Trailing characters past the compared ones never matter.
TEST(DebugConsoleTable, LinesRunTheFirstRowTheirLeadingCharactersMatch) {
  struct Case {
    const char* line;
    const char* row;  // nullptr: unknown
  };
  // clang-format off
  const Case cases[] = {
      {"status\n", "status"},       {"STATUS\n", "status"},      {"StAtUs\n", "status"},
      {"statusbar\n", "status"},    {"statu\n", "status"},       {"stat\n", nullptr},
      {"pairm\n", "pairmode"},      {"PAIRMODE\n", "pairmode"},  {"pair\n", nullptr},
      {"quit\n", "quit"},           {"quitting\n", "quit"},      {"QUIT\n", nullptr},
      {"endless\n", "end"},         {"end", "end"},              {"en\n", nullptr},
      {"encryptIx\n", "encryptIP"}, {"encrypt\n", nullptr},      {"decrypt\n", "decrypt"},
      {"unmute\n", "unmute"},       {"mute\n", "mute"},          {"Mute\n", nullptr},
      {"stopPBAck\n", "stopPBAck"}, {"stopPBAc\n", nullptr},     {"killTask\n", "killTask"},
      {"killtask\n", nullptr},      {"doSSL:6000\n", "doSSL"},   {"dossl\n", nullptr},
      {"setQoS\n", "setQoS"},       {"debug\n", "debug"},        {"dpad\n", "dpad"},
      {"hold\n", "hold"},           {"resume\n", "resume"},      {"runcom\n", "runcom"},
      {"signin\n", "signin"},       {"limited\n", "limited"},    {"\n", nullptr},
      {"", nullptr},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ConsoleCommandRow* row = find_console_command(c.line);
    if (c.row == nullptr) {
      // The streamed row->text is evaluated only when the expectation fails, and then row is not
      // null.
      EXPECT_EQ(row, nullptr) << row->text;
    } else {
      // ASSERT stops the test here, so a null row is never dereferenced on the next line.
      ASSERT_NE(row, nullptr);
      EXPECT_STREQ(row->text, c.row);
    }
  }
}

// The mirror keeps at most 127 characters. write_out puts them in the file, creating the missing
// parent folders, and then empties the held text.
TEST(DebugConsoleMirror, TextIsBoundedAndTheFileIsPrivate) {
  testing_support::TempDir dir;
  const std::string path = dir / "a/b/Debug_Logs.txt";
  ConsoleMirror mirror(path);
  mirror.append(std::string(100, 'a'));
  mirror.append(std::string(100, 'b'));
  // 100 'a' plus 27 of the 100 'b' make the 127 kept; the other 73 'b' are dropped.
  EXPECT_EQ(mirror.text(), std::string(100, 'a') + std::string(27, 'b'));
  mirror.write_out();
  EXPECT_EQ(mirror.text(), "");
  EXPECT_EQ(testing_support::read_file(path), std::string(100, 'a') + std::string(27, 'b'));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  mirror.write_out();
  // With nothing held, write_out still rewrites the file, so it ends up empty.
  EXPECT_EQ(testing_support::read_file(path), "") << "each prompt rewrites the file";
  // The file sits under fixed folder names below the given base.
  EXPECT_EQ(mirror_file_path("/home/u/L"), "/home/u/L/corvala/Corvala Zelto Vevivuzir/Debug_Logs.txt");
}

// Each prompt rewrites the mirror file with the record gathered since the previous prompt. The
// first prompt writes the start text.
TEST_F(DebugConsoleTest, StartTextIsTheFirstRecordAndEndOfInputEndsTheLoop) {
  ConsoleRun r = run_console("");
  EXPECT_EQ(r.out, "# ");
  EXPECT_EQ(r.mirror, kMirrorStartText);

  // A last line without its line feed still runs; then the input has ended.
  device_->Soft_device_state.store(UNPAIRED);
  r = run_console("status");
  // Status prints no line feed, so the next prompt follows it on the same line.
  EXPECT_EQ(r.out, "# <Status> Not Paired </Status># ");
  // The second prompt replaced the start text with the status record. End of input then stopped
  // the loop before any third prompt.
  EXPECT_EQ(r.mirror, "\n<Status> Not Paired </Status>\n");
}

// A case sets the device state and pair mode, types its input, and gives the expected transcript,
// mirror and HID requests. The mirror holds only the record of the last command before the final
// prompt. For example, in "dpad not paired" the 3 reaches the main loop as an unknown command.
// Keypad digits queue code digit+1 (3 gives 4, 0 gives 1, 9 gives 10), and leaving the keypad
// queues a code 0. Each tel# entry takes its leading number after blanks, so "0 and more" is 0.
// Entries 11, x and -1 are refused, and 10 prints the same line and then leaves.
TEST_F(DebugConsoleTest, CommandsPrintRecordAndQueueAsTheTableSays) {
  struct Case {
    const char* name;
    int32_t state;
    int pair_mode;
    const char* input;
    const char* out;  // the transcript between the first and the last prompt
    const char* mirror;
    std::vector<Req> hid;
  };
  const std::string not_paired = "Not in Paired/Zelto Mode\n";
  // clang-format off
  const Case cases[] = {
      {"status 0", NOT_INITIALIZED, 1, "status\n", "<Status> Device state not initialized </Status>", "", {}},
      {"status 1", UNPAIRED, 1, "STATUS\n", "<Status> Not Paired </Status>", "\n<Status> Not Paired </Status>\n", {}},
      {"status 2", WAITING_FOR_CONNECTION, 1, "Status\n", "<Status> Not Paired </Status>", "\n<Status> Not Paired </Status>\n", {}},
      {"status 3", PAIRING_IN_PROGRESS, 1, "status\n", "<Status>Not Paired </Status>", "\n<Status>Not Paired  </Status>\n", {}},
      {"status 12", 12, 1, "status\n", "<Status>Not Paired </Status>", "\n<Status>Not Paired  </Status>\n", {}},
      {"status -1", -1, 1, "status\n", "<Status>Not Paired </Status>", "\n<Status>Not Paired  </Status>\n", {}},
      {"status 4", ENUMERATING, 1, "status\n", "<Status> Paired Mode </Status>", "\n<Status> Paired Mode </Status>\n", {}},
      {"status 8", PAIRED, 1, "statusXY\n", "<Status> Paired Mode </Status>", "\n<Status> Paired Mode </Status>\n", {}},
      {"status 9", ZELTO_MODE, 1, "status\n", "<Status> Zelto Mode </Status>", "\n<Status> Zelto Mode </Status>\n", {}},
      {"pairmode 0", UNPAIRED, 0, "pairmode\n", "", "", {}},
      {"pairmode 1", UNPAIRED, 1, "PairMode\n", "<PairMode> Auto Mode </pairMode>", "<PairMode> Auto Mode </pairMode>\n", {}},
      {"pairmode 2", UNPAIRED, 2, "pairmode\n", "<PairMode> Manual Mode </pairMode>", "<PairMode> Manual Mode </pairMode>\n", {}},
      {"pairmode 3", UNPAIRED, 3, "pairmode\n", "<PairMode> default: unknown </pairMode>",
       "<PairMode> default: unknown </pairMode>\n", {}},
      {"signin paired", PAIRED, 1, "signin\n", "Sign in report\n", "\nSign in report\n", {{signin_request, 0, 1}}},
      {"signin not paired", ENUMERATING, 1, "signin\n", "Not in Paired/Zelto Mode\n", "\nNot in Paired/Zelto Mode\n", {}},
      {"limited paired", ZELTO_MODE, 1, "limited\n", "Sign in Limited\n", "Sign in Limited\n", {}},
      {"limited not paired", UNPAIRED, 1, "limited\n", "Not in Paired/Zelto Mode\n", "Not in Paired/Zelto Mode\n", {}},
      {"hold", PAIRED, 1, "hold\n", "Hold request\n", "", {{hold_call, 0, 0}}},
      {"resume", ZELTO_MODE, 1, "resume\n", "Resume request\n", "", {{resume_call, 0, 0}}},
      {"end paired", PAIRED, 1, "end\n", "", "", {{end_call, 0, 0}}},
      {"end enumerating", ENUMERATING, 1, "end\n", "Not in Paired/Zelto Mode\n", "Not in Paired/Zelto Mode\n", {}},
      {"mute", PAIRED, 1, "mute\n", "", "", {{mic_mute, 0, 0}}},
      {"unmute", PAIRED, 1, "unmute\n", "", "", {{mic_unmute, 0, 0}}},
      {"hold not paired", SIGNOUT, 1, "hold\n", "Not in Paired/Zelto Mode\n", "Not in Paired/Zelto Mode\n", {}},
      {"dpad not paired", UNPAIRED, 1, "dpad\n3\n", "Not in Paired/Zelto Mode\n# unknown: 3\n\n", "unknown:3\n", {}},
      {"dpad 3 11 10", PAIRED, 1, "dpad\n3\n11\n10\n",
       "Enter numbers from 0-9\n10 for exit\ntel# tel# Not a correct number\ntel# Not a correct number\n", "",
       {{keypad_entry, 4, 0}, {keypad_entry, 0, 0}}},
      {"dpad 0 9 x -1 10", PAIRED, 1, "dpad\n0 and more\n  9\nx\n-1\n10\n",
       "Enter numbers from 0-9\n10 for exit\ntel# tel# tel# Not a correct number\ntel# Not a correct number\n"
       "tel# Not a correct number\n",
       "", {{keypad_entry, 1, 0}, {keypad_entry, 10, 0}, {keypad_entry, 0, 0}}},
      {"empty line", UNPAIRED, 1, "\n", "unknown: \n\n", "unknown:\n", {}},
      {"unknown word", UNPAIRED, 1, "stat\n", "unknown: stat\n\n", "unknown:stat\n", {}},
      {"quit in capitals", UNPAIRED, 1, "QUIT\n", "unknown: QUIT\n\n", "unknown:QUIT\n", {}},
      {"decrypt bad code", UNPAIRED, 1, "decrypt\n<>&\n", "Enter passcode to decrypt..\nFailed to decrypt passcode..\n",
       "Enter passcode to decrypt..\nFailed to decrypt passcode..\n", {}},
      {"killTask id 0", UNPAIRED, 1, "killTask\n0\n", "Enter the process ID (PID) to kill..\nFailed to kill plink process (87)\n",
       "Enter the process ID (PID) to kill..\n", {}},
      {"killTask no number", UNPAIRED, 1, "killTask\nplink\n",
       "Enter the process ID (PID) to kill..\nFailed to kill plink process (87)\n", "Enter the process ID (PID) to kill..\n", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each case stores its own state and pair mode, so no case depends on the one before.
    SCOPED_TRACE(c.name);
    device_->Soft_device_state.store(c.state);
    pairing_session_->pair_mode.store(c.pair_mode);
    const ConsoleRun r = run_console(c.input);
    // Every run starts with a prompt and, after end of input, shows one more.
    EXPECT_EQ(r.out, std::string("# ") + c.out + "# ");
    EXPECT_EQ(r.mirror, c.mirror);
    EXPECT_EQ(requests(r), c.hid);
  }
}

TEST_F(DebugConsoleTest, QuitEndsTheLoopWithoutReadingFurther) {
  device_->Soft_device_state.store(UNPAIRED);
  // "quitnow" matches quit by its leading characters. The status line after it is never read.
  const ConsoleRun r = run_console("quitnow\nstatus\n");
  EXPECT_EQ(r.out, "# Quitting Debug shell\n");
  EXPECT_EQ(r.mirror, kMirrorStartText) << "no prompt followed, so the record was not rewritten";
}

// The reader hands over at most 63 characters at a time. A 100-character line therefore runs as
// two unknown commands of 63 and 37 characters.
TEST_F(DebugConsoleTest, LongLinesComeInPiecesOfSixtyThreeCharacters) {
  const std::string a(63, 'a');
  const std::string b(37, 'b');
  const ConsoleRun r = run_console(a + b + "\n");
  EXPECT_EQ(r.out, "# unknown: " + a + "\n# unknown: " + b + "\n\n# ");
  // Only the record of the second piece survives, because the prompt between them rewrote the
  // file.
  EXPECT_EQ(r.mirror, "unknown:" + b + "\n");

  // A line of exactly 63 characters and its line feed: the line feed comes as a line of its own.
  const ConsoleRun r2 = run_console(a + "\n");
  // With 63 characters taken, the line feed is left over as an empty line and becomes an unknown
  // command with no text.
  EXPECT_EQ(r2.out, "# unknown: " + a + "\n# unknown: \n\n# ");
}

// Accepted levels are 0 to 5 and exactly 3513; anything else prints the refusal and keeps the old
// level. The entry's leading number counts, so "5 and more" sets 5. Blank lines before the entry
// are skipped without reprinting the menu. 3514, -1 and an overflowing 99999999999 are refused.
TEST_F(DebugConsoleTest, DebugSetsOnlyTheLevelsOfTheMenu) {
  const std::string menu =
      "0 for ZELTO_DBG_ANY\n1 for ZELTO_DBG_ERR\n2 for ZELTO_DBG_WRN\n3 for ZELTO_DBG_INFO\n4 for ZELTO_DBG_DBG\n"
      "5 for ZELTO_DBG_VDBG\n3513 (0xDB9) for ZELTO_DBG_FULL\n\nenter debug level(0 -> 5):\nDebug# ";
  struct Case {
    const char* entry;
    uint32_t level;  // afterwards
    bool refused;
  };
  const Case cases[] = {
      {"6\n", 3, true},           {"3513\n", 3513, false},    {"0\n", 0, false},
      {"5 and more\n", 5, false}, {"-1\n", 3, true},          {"abc\n", 3, true},
      {"3514\n", 3, true},        {"99999999999\n", 3, true}, {"\n\n4\n", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Each case starts from level 3, so a refused entry shows up as an unchanged 3.
    logger().LOG_LEVEL.store(3);
    const ConsoleRun r = run_console(std::string("debug\n") + c.entry);
    EXPECT_EQ(r.out, "# " + menu + (c.refused ? "debug level not in range\n" : "") + "# ");
    EXPECT_EQ(logger().LOG_LEVEL.load(), c.level);
    // The debug command adds nothing to the record, so the final prompt leaves the file empty.
    EXPECT_EQ(r.mirror, "");
  }
}

TEST_F(DebugConsoleTest, EncryptedAddressDecryptsBack) {
  const ConsoleRun enc = run_console("encryptIP\n127.0.0.1 status\nstatus\n");
  std::smatch m;
  // The code appears on screen as the 8 non-blank characters after "passcode = ".
  ASSERT_TRUE(std::regex_search(enc.out, m, std::regex("passcode = (\\S{8})\n")));
  const std::string code = m[1];
  const std::string status = "<Status> Device state not initialized </Status>";
  device_->Soft_device_state.store(NOT_INITIALIZED);
  // The rest of the entry's line is thrown away: only the next line's status runs.
  EXPECT_EQ(run_console("encryptIP\n127.0.0.1 status\nstatus\n").out.find(status + status), std::string::npos);
  // The passcode line is also part of the record, so it reaches the mirror file.
  EXPECT_EQ(run_console("encryptIP\n127.0.0.1\n").mirror.substr(0, 11), "passcode = ");

  const ConsoleRun dec = run_console("decrypt\n" + code + "\n");
  // 127.0.0.1 as the 32-bit value that holds it in network order.
  const std::string line = "IP Address = 16777343 (0x100007F)\n";
  EXPECT_EQ(dec.out, "# Enter passcode to decrypt..\n" + line + "# ");
  EXPECT_EQ(dec.mirror, "Enter passcode to decrypt..\n" + line);

  // An address with a high first octet is printed as a negative number.
  const ConsoleRun enc2 = run_console("encryptIP\n10.1.2.200\n");
  ASSERT_TRUE(std::regex_search(enc2.out, m, std::regex("passcode = (\\S{8})\n")));
  EXPECT_NE(run_console("decrypt\n" + std::string(m[1]) + "\n").out.find("IP Address = -939392758 (0xC802010A)\n"),
            std::string::npos);
  // Only 8 characters of the code are taken: a ninth, not in any alphabet, changes nothing.
  EXPECT_NE(run_console("decrypt\n" + code + "<\n").out.find(line), std::string::npos);
}

TEST_F(DebugConsoleTest, KillTaskEndsAProcessAndReportsAnIdWithoutOne) {
  // The child blocks in pause until a signal arrives; _exit is reached only if pause returns.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ConsoleRun r = run_console("killTask\n" + std::to_string(child) + "\n");
  // The success line reaches only the screen; the mirror keeps the prompt line alone.
  EXPECT_EQ(r.out, "# Enter the process ID (PID) to kill..\nplink process was killed succesfully\n# ");
  EXPECT_EQ(r.mirror, "Enter the process ID (PID) to kill..\n");
  int status = 0;
  // Reaping the child shows it died of SIGKILL, and it also frees its id for the second run.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // The same id now belongs to no process.
  r = run_console("killTask\n" + std::to_string(child) + "\n");
  EXPECT_EQ(r.out, "# Enter the process ID (PID) to kill..\nFailed to kill plink process (87)\n# ");
}

// stopPBAck refuses in ENUMERATING_COMPLETED and leaves the flag alone. In PAIRED it sets the flag
// to 1 and prints nothing, so the transcript is two prompts only.
TEST_F(DebugConsoleTest, StopPlaybackAcknowledgementOnlyWhenPaired) {
  device_->stop_pb_ack.store(0);
  device_->Soft_device_state.store(ENUMERATING_COMPLETED);
  ConsoleRun r = run_console("stopPBAck\n");
  EXPECT_EQ(r.out, "# Not in Paired/Zelto Mode\n# ");
  EXPECT_EQ(device_->stop_pb_ack.load(), 0);
  device_->Soft_device_state.store(PAIRED);
  r = run_console("stopPBAck\n");
  EXPECT_EQ(r.out, "# # ");
  EXPECT_EQ(r.mirror, "");
  EXPECT_EQ(device_->stop_pb_ack.load(), 1);
}

// The entry is taken as a signed number, and a non-number becomes 0. For example, -2 is printed in
// hex as its 32-bit form 0xFFFFFFFE. Without a media socket the flow call fails, and the failure
// and the DSCP line go only to the log, never to the screen.
TEST_F(DebugConsoleTest, SetQosWithoutAMediaSocketIsReportedAsAFailure) {
  const std::string menu =
      "Enter any of below QoS level value..\n\t\n"
      "QOSTrafficTypeBestEffort        = 0,\t\t\t\t\t\t\n"
      "QOSTrafficTypeBackground        = 1,\t\t\t\t\t\t\n"
      "QOSTrafficTypeExcellentEffort   = 2,\t\t\t\t\t\t\n"
      "QOSTrafficTypeAudioVideo        = 3,\t\t\t\t\t\t\n"
      "QOSTrafficTypeVoice             = 4,\t\t\t\t\t\t\n"
      "QOSTrafficTypeControl           = 5 \n";
  struct Case {
    const char* entry;
    const char* line;
  };
  const Case cases[] = {
      {"4\n", "DSCP value 4 (0x4) set is Failed"},
      {"x\n", "DSCP value 0 (0x0) set is Failed"},
      {"-2\n", "DSCP value -2 (0xFFFFFFFE) set is Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The capture takes INFO and above, which holds the DSCP line and the flow failure.
    testing_support::LogCapture log(ZELTO_DBG_INFO);
    const ConsoleRun r = run_console(std::string("setQoS\n") + c.entry);
    EXPECT_EQ(r.out, "# " + menu + "# ");
    EXPECT_EQ(log.count(c.line), 1) << log.text();
    // The worker name is expected once in the captured log.
    EXPECT_EQ(log.count("soft_device_shell"), 1) << log.text();
    EXPECT_EQ(log.count("QOSAddSocketToFlow failed"), 1) << log.text();
  }
}

// When input ends while a command waits for its entry, the command prints no reaction. The loop
// then prompts, finds end of input and logs that once.
TEST_F(DebugConsoleTest, EntriesCutShortByTheEndOfInputEndTheConsole) {
  device_->Soft_device_state.store(PAIRED);
  for (const char* input : {"debug\n", "dpad\n", "encryptIP\n", "decrypt\n", "killTask\n", "setQoS\n"}) {
    SCOPED_TRACE(input);
    testing_support::LogCapture log(ZELTO_DBG_INFO);
    // The end-of-input message is logged at INFO, so the logger's own level must let it through.
    logger().LOG_LEVEL.store(ZELTO_DBG_INFO);
    const ConsoleRun r = run_console(input);
    // The command does nothing with the entry that never came; the loop prompts once more, finds
    // the input ended and leaves.
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "# ") << r.out;
    for (const char* reaction : {"Failed", "not in range", "Not a correct", "passcode =", "IP Address ="}) {
      EXPECT_EQ(r.out.find(reaction), std::string::npos) << r.out;
    }
    EXPECT_EQ(log.count("DSCP value"), 0);
    EXPECT_EQ(log.count("Debug shell input ended"), 1);
  }
  // The keys are released whatever ended the keypad loop.
  const ConsoleRun r = run_console("dpad\n5\n");
  // dpad 5 queues code 6 and then the release, although end of input, not 10, ended the keypad
  // loop.
  EXPECT_EQ(requests(r), (std::vector<Req>{{keypad_entry, 6, 0}, {keypad_entry, 0, 0}}));
}

}  // namespace

namespace {

// "runcom" runs the UC client probe's start step once; typed before any probe ran there is no
// shared file path yet, so the probe reports that it cannot create the file and starts nothing.
TEST_F(DebugConsoleTest, RuncomRunsTheProbeStartStepOnce) {
  // The capture takes warnings and above, where the probe's file error is logged.
  testing_support::LogCapture cap(ZELTO_DBG_WRN);
  run_console("runcom\n");
  // Exactly one match shows the start step ran once for one typed line.
  EXPECT_EQ(cap.count("Run_Command: got Error while creating the file = "), 1) << cap.text();
}

}  // namespace
