// A whole pairing session of the real norvex against the phone simulator and the bus simulator,
// all three in one network namespace of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/session_run.h"
#include "tests/support/ui_control_client.h"

using namespace testing_support;

namespace {

class NorvexSession : public ::testing::Test {
 protected:
  // Starts vbus-host, the phone simulator (plain TCP, announcing from 127.0.0.1) and norvex.
  void start(const std::string& sim_options) {
    m.machine_settings("\"LOG_LEVEL\"=dword:00000004\n");
    process = start_session_run(m,
                                "--transport tcp --port 24810 --announce --announce-interval 0.2 "
                                "--passcode-check none --keepalive-interval 1 " +
                                    sim_options);
  }
  std::string log() const { return read_file(m.log_path()); }

  NorvexMachine m;
  std::unique_ptr<ChildProcess> process;
};

TEST_F(NorvexSession, PairsOverPlainTcpWithTheSimulatorAndTearsDownInOrder) {
  start("--status Paired");
  ASSERT_TRUE(wait_for_text(m.log_path(), "Broadcast packet is received from Simulator")) << log();
  ASSERT_TRUE(wait_for_text(m.log_path(), "opened the Zelto driver node.....")) << log();
  ASSERT_TRUE(wait_for_text(m.path("vbus.jsonl"), "\"plugin\"")) << read_file(m.path("vbus.jsonl"));
  ASSERT_TRUE(wait_for_text(m.log_path(), "TCP Starts listening ...")) << log();
  // The phone's keep-alive bytes are counted by the receive loop.
  ASSERT_TRUE(wait_for_text(m.path("phone.jsonl"), "keepalive")) << read_file(m.path("phone.jsonl"));

  // The user closes the program: the session ends through its own teardown.
  UiControlClient ui(m.path("ui.sock"));
  ASSERT_EQ(ui.command("close"), "ok");
  EXPECT_EQ(process->wait(), 0) << log();
  const std::string l = log();
  const char* order[] = {"Launching the discovery thread (PairMode: 0)...",
                         "Received the Zelto protocol(0)",
                         "%s: %d Soft_device_state ENUMERATING",
                         "TCP Starts listening ...",
                         "WM_CLOSE",
                         "detaching device",
                         "Terminated softdevice thread",
                         "Terminated interrupt endpoint thread",
                         "Terminated keepalive thread",
                         "Terminated render thread",
                         "Terminated capture thread",
                         "Terminated samples receive thread",
                         "discovery thread exit ..... ",
                         "Cleared thread handles and events",
                         "************ Norvex Exited *************"};
  std::size_t at = 0;
  for (const char* line : order) {
    std::string want = line;
    if (want.rfind("%s", 0) == 0) want = "discovery_server: ";
    at = l.find(want, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << l;
  }
  // What Norvex wrote to the phone is well-formed XML, and it asked for the GRUU and media port.
  const std::string record = read_file(m.path("phone.jsonl"));
  EXPECT_EQ(record.find("\"wellformed\": false"), std::string::npos) << record;
  EXPECT_NE(record.find("GruuRequest"), std::string::npos) << record;
  EXPECT_NE(record.find("MediaPort"), std::string::npos) << record;
  // Playback mode plugs the device in with its product id 0x4055, and the teardown unplugs it.
  const std::string bus = read_file(m.path("vbus.jsonl"));
  EXPECT_NE(bus.find("{\"event\":\"plugin\",\"vendor_id\":4617,\"product_id\":16469"), std::string::npos) << bus;
  EXPECT_NE(bus.find("{\"event\":\"unplug\",\"port\":1}"), std::string::npos) << bus;
}

}  // namespace
