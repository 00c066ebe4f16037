// The real norvex in console mode with a pipe on its standard input: commands typed one after
// another, the console's answers on its standard output and the mirror file after each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/norvex_machine.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/session_run.h"

using namespace testing_support;

namespace {

constexpr auto kAnswerLimit = std::chrono::seconds(20);
constexpr auto kPollPause = std::chrono::milliseconds(20);

// One console-mode run whose standard input is a named pipe the test writes to.
class ConsoleProgram {
 public:
  explicit ConsoleProgram(NorvexMachine& m) : m_(m) {
    const std::string fifo = m.path("stdin");
    ::mkfifo(fifo.c_str(), 0600);
    // Read and write: opening never waits for the other side, and closing it is the end of input.
    fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    p_ = m.start({"-c", "exec \"$0\" enable-console < \"$1\"", NORVEX_BIN, fifo}, 0, {}, "/bin/sh");
  }
  ~ConsoleProgram() { end_input(); }

  ChildProcess& process() { return *p_; }
  std::string output() { return read_file(m_.output_path()); }
  std::string mirror_path() const { return m_.local_app_data() + "/corvala/Corvala Zelto Vevivuzir/Debug_Logs.txt"; }

  // Types `text` and waits until the console has answered with `answer` and (unless told
  // otherwise) prompted again; returns what it printed in between.
  std::string type(const std::string& text, const std::string& answer, bool prompts_again = true) {
    const std::size_t mark = output().size();
    if (fd_ < 0 || ::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "<not typed>";
    const auto until = std::chrono::steady_clock::now() + kAnswerLimit;
    for (;;) {
      const std::string out = output();
      const std::size_t at = out.find(answer, mark);
      if (at != std::string::npos && (!prompts_again || out.find("# ", at + answer.size()) != std::string::npos)) {
        return out.substr(mark);
      }
      if (std::chrono::steady_clock::now() > until) return out.substr(mark);
      std::this_thread::sleep_for(kPollPause);
    }
  }

  // The mirror file once it holds `expected` (it is rewritten right after the prompt is printed).
  std::string mirror_when(const std::string& expected) {
    const auto until = std::chrono::steady_clock::now() + kAnswerLimit;
    std::string text;
    while ((text = read_file(mirror_path())) != expected && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kPollPause);
    }
    return text;
  }

  void end_input() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  NorvexMachine& m_;
  int fd_ = -1;
  std::unique_ptr<ChildProcess> p_;
};

// A child of the test that waits to be killed.
pid_t start_sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

TEST(DebugConsoleProcess, CommandsAnswerOnTheConsoleAndInTheMirrorFile) {
  NorvexMachine m;
  m.add_bus_node();
  m.user_settings("\"PairMode\"=\"Manual\"\n");
  ConsoleProgram c(m);
  ASSERT_TRUE(wait_for_text(m.output_path(), "SESSION SEQUENCE 1")) << c.output();
  ASSERT_TRUE(wait_for_text(m.output_path(), "\n# ")) << c.output();
  EXPECT_EQ(c.mirror_when("Output Redirected to Debug file"), "Output Redirected to Debug file");
  struct stat st {};
  ASSERT_EQ(::stat(c.mirror_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_NE(c.type("status\n", "</Status>").find("<Status> Not Paired </Status>"), std::string::npos) << c.output();
  EXPECT_EQ(c.mirror_when("\n<Status> Not Paired </Status>\n"), "\n<Status> Not Paired </Status>\n");

  EXPECT_NE(c.type("PAIRMODE\n", "</pairMode>").find("<PairMode> Manual Mode </pairMode>"), std::string::npos);
  EXPECT_EQ(c.mirror_when("<PairMode> Manual Mode </pairMode>\n"), "<PairMode> Manual Mode </pairMode>\n");

  // The level changes at once for every thread: at 0 the error line of a failed marking (there is
  // no call) is not written, at 3513 it is.
  EXPECT_NE(c.type("debug\n6\n", "not in range").find("debug level not in range\n"), std::string::npos);
  c.type("debug\n0\n", "Debug# ");
  std::string out = c.type("setQoS\n4\n", "= 5 \n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(c.output().find("DSCP value 4 (0x4) set is Failed"), std::string::npos);
  c.type("debug\n3513\n", "Debug# ");
  out = c.type("setQoS\n5\n", "set is Failed");
  EXPECT_NE(out.find("Norvex ERR: (soft_device_shell:"), std::string::npos) << out;
  EXPECT_NE(out.find("DSCP value 5 (0x5) set is Failed\n"), std::string::npos) << out;
  EXPECT_EQ(c.mirror_when(""), "");

  out = c.type("encryptIP\n127.0.0.1\n", "passcode = ");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(out, match, std::regex("passcode = (\\S{8})\n"))) << out;
  const std::string code = match[1];
  EXPECT_EQ(c.mirror_when("passcode = " + code), "passcode = " + code);
  EXPECT_NE(c.type("decrypt\n" + code + "\n", "IP Address = ").find("IP Address = 16777343 (0x100007F)\n"),
            std::string::npos);
  EXPECT_EQ(c.mirror_when("Enter passcode to decrypt..\nIP Address = 16777343 (0x100007F)\n"),
            "Enter passcode to decrypt..\nIP Address = 16777343 (0x100007F)\n");
  EXPECT_NE(c.type("decrypt\n<&>\n", "Failed").find("Failed to decrypt passcode..\n"), std::string::npos);
  EXPECT_EQ(c.mirror_when("Enter passcode to decrypt..\nFailed to decrypt passcode..\n"),
            "Enter passcode to decrypt..\nFailed to decrypt passcode..\n");
  // Nothing of the code or the address reaches the log.
  EXPECT_EQ(c.output().find("Norvex: " + code), std::string::npos);

  const pid_t sleeper = start_sleeper();
  ASSERT_GT(sleeper, 0);
  EXPECT_NE(c.type("killTask\n" + std::to_string(sleeper) + "\n", "succesfully")
                .find("plink process was killed succesfully\n"),
            std::string::npos);
  int status = 0;
  ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(c.mirror_when("Enter the process ID (PID) to kill..\n"), "Enter the process ID (PID) to kill..\n");
  EXPECT_NE(c.type("killTask\n" + std::to_string(sleeper) + "\n", "Failed").find("Failed to kill plink process (87)\n"),
            std::string::npos);

  EXPECT_NE(c.type("\n", "unknown: ").find("unknown: \n\n"), std::string::npos);
  EXPECT_EQ(c.mirror_when("unknown:\n"), "unknown:\n");
  const std::string a(63, 'a');
  const std::string b(37, 'b');
  out = c.type(a + b + "\n", "unknown: " + b);
  EXPECT_NE(out.find("unknown: " + a + "\n# unknown: " + b + "\n\n"), std::string::npos) << out;
  EXPECT_EQ(c.mirror_when("unknown:" + b + "\n"), "unknown:" + b + "\n");

  EXPECT_NE(c.type("QUIT\n", "unknown: QUIT").find("unknown: QUIT\n\n"), std::string::npos);
  EXPECT_NE(c.type("quitting\n", "Quitting Debug shell\n", false).find("Quitting Debug shell\n"), std::string::npos);
  c.end_input();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(c.output().find("Debug shell input ended"), std::string::npos) << "the console had already left";
  EXPECT_TRUE(c.process().running()) << "the program runs on without its console";

  c.process().signal(SIGTERM);
  EXPECT_EQ(c.process().wait(), 0);
  EXPECT_NE(c.output().find("From WIN32 Cleaning the thread 7 data"), std::string::npos);
}

// The end of standard input ends the console, never a loop over the last line; a console that
// still waits for input does not keep the program from ending.
TEST(DebugConsoleProcess, EndOfInputEndsTheConsoleAndAWaitingConsoleLetsTheProgramEnd) {
  {
    NorvexMachine m;
    m.add_bus_node();
    ConsoleProgram c(m);
    ASSERT_TRUE(wait_for_text(m.output_path(), "\n# ")) << c.output();
    c.type("stat\n", "unknown: stat");
    c.end_input();
    ASSERT_TRUE(wait_for_text(m.output_path(), "Debug shell input ended")) << c.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string out = c.output();
    std::size_t n = 0;
    for (std::size_t at = out.find("unknown: stat"); at != std::string::npos; at = out.find("unknown: stat", at + 1))
      ++n;
    EXPECT_EQ(n, 1u) << out;
    EXPECT_TRUE(c.process().running());
    c.process().signal(SIGTERM);
    EXPECT_EQ(c.process().wait(), 0);
  }
  {
    NorvexMachine m;
    m.add_bus_node();
    ConsoleProgram c(m);
    ASSERT_TRUE(wait_for_text(m.output_path(), "\n# ")) << c.output();
    // The input stays open and silent.
    c.process().signal(SIGTERM);
    EXPECT_EQ(c.process().wait(std::chrono::seconds(10)), 0) << c.output();
    const std::string out = c.output();
    EXPECT_NE(out.find("From WIN32 Cleaning the thread 7 data"), std::string::npos) << out;
    EXPECT_EQ(out.find("Debug shell input ended"), std::string::npos) << out;
  }
}

// The TLS test of a console whose program runs in a network namespace of its own: the peer is
// started from a thread that joined that namespace, so both meet on its loopback.
TEST(DebugConsoleProcess, TlsTestConnectsToOpensslServerOnTheDefaultAndATypedHost) {
  NorvexMachine m;
  m.add_bus_node();
  OpenSslPki pki(m.path("pki"));
  ASSERT_TRUE(pki.ok());
  write_file(m.path("install/caCerts/corvZeltoCaCerts.pem"), read_file(pki.trusted_ca()));
  m.machine_settings("\"Path\"=\"" + m.path("install") + "/\"\n");
  ConsoleProgram c(m);
  ASSERT_TRUE(wait_for_text(m.output_path(), "\n# ")) << c.output();

  std::unique_ptr<OpenSslServer> server;
  std::thread([&] {
    const int ns = ::open(("/proc/" + std::to_string(c.process().pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0)
      server = std::make_unique<OpenSslServer>(pki.good, m.path("s_server.txt"));
    if (ns >= 0) ::close(ns);
  }).join();
  ASSERT_NE(server, nullptr);
  ASSERT_NE(server->port(), 0);
  const std::string port = std::to_string(server->port());

  std::string out = c.type("doSSL:" + port + "\n", "TLS: Connection successful with");
  EXPECT_NE(out.find("TLS: Connection successful with 127.0.0.1:" + port + "\n"), std::string::npos) << out;
  out = c.type("doSSL127.0.0.1:" + port + "\n", "TLS: Connection successful with");
  EXPECT_NE(out.find("TLS: Connection successful with 127.0.0.1:" + port + "\n"), std::string::npos) << out;
  EXPECT_EQ(c.mirror_when(""), "");
  // Nothing listens on the default port: four attempts, then the error.
  out = c.type("doSSL\n", "TLS: Error creating TLS connection with");
  EXPECT_NE(out.find("TLS: Error creating TLS connection with 127.0.0.1:5061\n"), std::string::npos) << out;
  EXPECT_EQ(c.mirror_when(""), "");

  c.process().signal(SIGTERM);
  EXPECT_EQ(c.process().wait(), 0);
}

// A session of the real program in console mode with both simulators in a network namespace of
// their own; standard input is the named pipe "stdin" of the machine folder, held open by `fd`.
std::unique_ptr<ChildProcess> start_console_session(NorvexMachine& m, const std::string& phone_script,
                                                    const std::string& bus_options, int* fd) {
  write_file(m.path("phone_script.txt"), phone_script);
  const std::string fifo = m.path("stdin");
  ::mkfifo(fifo.c_str(), 0600);
  *fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  const std::string script = m.path("run.sh");
  write_file(script,
             run_script_prelude() + "ip link set lo up\n" +
                 run_script_simulators(kBusEvents, bus_options,
                                       "--transport tcp --port 24811 --announce --announce-interval 0.2 "
                                       "--passcode-check none --keepalive-interval 1 --script \"$W/phone_script.txt\"",
                                       kPhoneRecord) +
                 "$BOUND \"$NORVEX\" enable-console < \"$W/stdin\" & nv=$!\n"
                 "trap 'kill -TERM $nv; wait $nv; rc=$?; kill -TERM $vb $ps; wait; exit $rc' TERM\n"
                 "wait $nv; rc=$?\n"
                 "kill -TERM $vb $ps 2>/dev/null; wait; exit $rc\n");
  return std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/unshare", "--net", "--", "/bin/sh", script},
                                        run_script_env(m), m.output_path());
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A paired session of the real program with the bus simulator's UC client: the keypad loop's
// entries reach the UC client as keypad reports, and the keys are released at its end; the
// session's media socket takes a QoS traffic type.
TEST(DebugConsoleProcess, KeypadEntriesReachTheUcClientAndQosMarksTheMediaSocketOfAPairedSession) {
  NorvexMachine m;
  m.machine_settings("\"PLAYBACK_MODE_EN\"=dword:00000001\n");
  int fd = -1;
  auto run =
      start_console_session(m, "expect WebServerConfig 30\nexpect Notify 15\n", "--uc-client --heartbeat 500", &fd);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_for_text(m.output_path(), "soft_device_state PAIRED", std::chrono::seconds(60)))
      << read_file(m.output_path());

  const std::string input = "status\ndpad\n3\n11\n10\nsetQoS\n4\n";
  ASSERT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  const std::string bus_path = m.path(kBusEvents);
  EXPECT_TRUE(wait_for_text(bus_path, "{\"event\":\"uc_key\",\"key\":\"key_3\"", std::chrono::seconds(10)))
      << read_file(bus_path);
  EXPECT_TRUE(wait_for_text(m.output_path(), "Not a correct number\ntel# Not a correct number\n"))
      << read_file(m.output_path());
  const std::string out = read_file(m.output_path());
  EXPECT_NE(out.find("<Status> Paired Mode </Status>"), std::string::npos) << out;
  EXPECT_TRUE(wait_for_text(m.output_path(), "Norvex: DSCP value 4 (0x4) set is succesfull\n"))
      << read_file(m.output_path());
  EXPECT_NE(read_file(m.output_path()).find("Norvex: Set to traffic type 4\n"), std::string::npos);
  // Only the one key was pressed: 11 and 10 are no keys.
  const std::string bus = read_file(bus_path);
  EXPECT_EQ(count_of(bus, "\"event\":\"uc_key\""), 1u) << bus;
  ::close(fd);
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << read_file(m.output_path());
}

// During a call, "stopPBAck" leaves the UC client's playback requests unanswered: the bus
// simulator's speaker stream stops being acknowledged and skips its periods from then on.
TEST(DebugConsoleProcess, StopPlaybackAcknowledgementLeavesTheSpeakerStreamUnanswered) {
  NorvexMachine m;
  m.machine_settings("\"PLAYBACK_MODE_EN\"=dword:00000001\n");
  int fd = -1;
  auto run = start_console_session(m,
                                   "expect WebServerConfig 30\nexpect Notify 15\nexpect GruuRequest 15\nsleep 1.5\n"
                                   "key AnswerCall\nexpect LCInCall 10\nsleep 4\nkey EndCall\nexpect LCEndCall 10\n",
                                   "--uc-client --heartbeat 500 --call-audio --tone-hz 440 --tone-dbfs -12", &fd);
  ASSERT_GE(fd, 0);
  const std::string bus_path = m.path(kBusEvents);
  // The speaker stream runs and is acknowledged (one event a second).
  ASSERT_TRUE(wait_for_text(bus_path, "\"event\":\"iso_out_acked\"", std::chrono::seconds(60))) << read_file(bus_path);
  const std::string input = "stopPBAck\n";
  ASSERT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_TRUE(wait_for_text(bus_path, "\"event\":\"stream_stop\",\"stream\":\"speaker\"", std::chrono::seconds(30)))
      << read_file(bus_path);
  const std::string bus = read_file(bus_path);
  // The last report, written when the stream stopped: periods were skipped for want of answers.
  const std::size_t last = bus.rfind("\"event\":\"iso_out_acked\"");
  ASSERT_NE(last, std::string::npos);
  const std::string report = bus.substr(last, bus.find('\n', last) - last);
  EXPECT_EQ(report.find("\"skipped\":0,"), std::string::npos) << report;
  // Periodic reports come only with answers: after the command at most the one that was due.
  EXPECT_LE(count_of(bus, "\"event\":\"iso_out_acked\""), 4u) << bus;
  ::close(fd);
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << read_file(m.output_path());
}

}  // namespace
