// corvaudioctl against a private sound server and a test machine folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/audio/endpoint_store.h"
#include "tests/support/process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace platform::audio;
using testing_support::PulseSetup;

// Its GUID and index 1 appear in the list output as the lowercase braced key followed by ",1".
constexpr PropertyKey kEngineValueA{{0xE4870E26, 0x3CC5, 0x4CD2, {0xBA, 0x46, 0xCA, 0x0A, 0x9A, 0x70, 0xED, 0x04}}, 1};
// setpriv runs the tool as uid and gid 65534 with no groups, so the store cannot be written.
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kNobody = "65534";

// status stays -1 unless the child is waited for.
struct ToolRun {
  int status = -1;
  std::string output;
};

class Corvaudioctl : public ::testing::Test {
 protected:
  // Each test starts its own sound server: two sinks, one of them float32le, and one source, each
  // the default of its flow.
  void SetUp() override {
    PulseSetup setup;
    setup.sinks = {{"desk_speakers", "Desk Speakers", 44100, 2}, {"hdmi", "HDMI Out", 48000, 2, "float32le"}};
    setup.sources = {{"desk_mic", "Desk Mic", 16000, 1}};
    setup.default_sink = "desk_speakers";
    setup.default_source = "desk_mic";
    daemon_ = std::make_unique<testing_support::PulseDaemon>(setup);
    ASSERT_TRUE(daemon_->ok()) << daemon_->log();
  }

  // Each run's output goes to its own numbered file under the machine root, so runs never
  // overwrite one another. PULSE_SERVER points at the test daemon unless server names another.
  ToolRun run(const std::vector<std::string>& args, const std::string& server = "", bool as_nobody = false) {
    std::vector<std::string> argv;
    if (as_nobody)
      argv = {kSetpriv, std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody, "--clear-groups"};
    argv.push_back(CORVAUDIOCTL_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = machine_.root() + "/out-" + std::to_string(++runs_);
    ToolRun r;
    {
      // The child lives in its own scope, so it is destroyed before the output file is read.
      testing_support::ChildProcess child(argv, {{"PULSE_SERVER", server.empty() ? daemon_->server() : server}}, out);
      r.status = child.wait();
    }
    r.output = testing_support::read_file(out);
    return r;
  }

  testing_support::ScopedMachine machine_;
  std::unique_ptr<testing_support::PulseDaemon> daemon_;
  int runs_ = 0;
};

// The value is stored for hdmi before the run, so its key line must follow hdmi's endpoint line.
// Only desk_speakers and desk_mic carry the default field.
TEST_F(Corvaudioctl, ListShowsEveryEndpointWithFormatDefaultAndStoredKeys) {
  ASSERT_EQ(write_endpoint_values(DataFlow::Render, "hdmi", {{kEngineValueA, {0xa0, 0x86, 1, 0, 0, 0, 0, 0}}}), 0);
  const ToolRun r = run({"list"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("render\tdesk_speakers\tDesk Speakers\tactive\t44100 Hz, 2 ch, 16 bit PCM\tdefault\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("render\thdmi\tHDMI Out\tactive\t48000 Hz, 2 ch, 32 bit float\n"
                          "\t{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},1=hex:a0,86,01,00,00,00,00,00\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("capture\tdesk_mic\tDesk Mic\tactive\t16000 Hz, 1 ch, 16 bit PCM\tdefault\n"),
            std::string::npos)
      << r.output;
  // Monitor sources of the sinks must not be listed.
  EXPECT_EQ(r.output.find("monitor"), std::string::npos) << r.output;

  const ToolRun one = run({"show", "hdmi"});
  ASSERT_EQ(one.status, 0);
  // show prints exactly one endpoint and its keys. hdmi has no default field because desk_speakers
  // is the default sink.
  EXPECT_EQ(one.output,
            "render\thdmi\tHDMI Out\tactive\t48000 Hz, 2 ch, 32 bit float\n"
            "\t{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},1=hex:a0,86,01,00,00,00,00,00\n");
}

TEST_F(Corvaudioctl, ClearRemovesOnlyThatEndpointsKeys) {
  ASSERT_EQ(write_endpoint_values(DataFlow::Render, "hdmi", {{kEngineValueA, {1}}}), 0);
  ASSERT_EQ(write_endpoint_values(DataFlow::Capture, "desk_mic", {{kEngineValueA, {2}}}), 0);
  // gone_usb has stored keys but no endpoint on the server.
  ASSERT_EQ(write_endpoint_values(DataFlow::Render, "gone_usb", {{kEngineValueA, {3}}}), 0);

  // Only root can write the store.
  ASSERT_EQ(chmod(machine_.root().c_str(), 0755), 0);
  const ToolRun refused = run({"clear", "hdmi"}, "", true);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("only root can change the store"), std::string::npos) << refused.output;
  EXPECT_EQ(read_endpoint_values(DataFlow::Render, "hdmi").size(), 1u);

  // Only hdmi's keys go; desk_mic's stay.
  EXPECT_EQ(run({"clear", "hdmi"}).status, 0);
  EXPECT_TRUE(read_endpoint_values(DataFlow::Render, "hdmi").empty());
  EXPECT_EQ(read_endpoint_values(DataFlow::Capture, "desk_mic").size(), 1u);
  // An endpoint that is gone from the server can still be cleared.
  EXPECT_EQ(run({"clear", "gone_usb"}).status, 0);
  EXPECT_TRUE(read_endpoint_values(DataFlow::Render, "gone_usb").empty());
  // With no endpoint and no stored keys, clear fails with status 1.
  const ToolRun nothing = run({"clear", "never_was"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_NE(nothing.output.find("no endpoint and no stored keys named 'never_was'"), std::string::npos);
}

TEST_F(Corvaudioctl, StoreThatIsNoFileIsNamedAndEveryEndpointShownWithItsOwnFormat) {
  const std::string path = endpoint_store_file();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // A FIFO at the store's path makes the store unusable without blocking the tool.
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  const ToolRun r = run({"list"});
  ASSERT_EQ(r.status, 0) << r.output;
  // list names the problem once and still prints every endpoint.
  EXPECT_NE(r.output.find("corvaudioctl: endpoint store not used: " + path + " is a FIFO, not a regular file\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("render\tdesk_speakers\tDesk Speakers\tactive\t44100 Hz, 2 ch, 16 bit PCM\tdefault\n"),
            std::string::npos)
      << r.output;
  // clear must fail because it cannot write a store that is a FIFO.
  const ToolRun cleared = run({"clear", "hdmi"});
  EXPECT_EQ(cleared.status, 1) << cleared.output;
  EXPECT_NE(cleared.output.find("is a FIFO, not a regular file"), std::string::npos) << cleared.output;
}

TEST_F(Corvaudioctl, SetDefaultChangesTheServersDefault) {
  ASSERT_EQ(run({"set-default", "sink", "hdmi"}).status, 0);
  std::string info;
  // pactl asks the test server directly, so the check does not rest on the tool's own output.
  ASSERT_EQ(daemon_->pactl({"get-default-sink"}, &info), 0);
  EXPECT_EQ(info, "hdmi\n");
  const ToolRun list = run({"list"});
  EXPECT_NE(list.output.find("render\thdmi\tHDMI Out\tactive\t48000 Hz, 2 ch, 32 bit float\tdefault\n"),
            std::string::npos)
      << list.output;

  // hdmi is a sink, so making it the default source fails with status 1 and the server's code.
  const ToolRun wrong_flow = run({"set-default", "source", "hdmi"});
  EXPECT_EQ(wrong_flow.status, 1);
  EXPECT_NE(wrong_flow.output.find("cannot make 'hdmi' the default source (0x80070490)"), std::string::npos)
      << wrong_flow.output;
}

TEST_F(Corvaudioctl, UsageAndServerErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  // Wrong word counts, an unknown flow word and an unknown command all exit 2. An unknown id is a
  // failed request and exits 1.
  const Case cases[] = {
      {{}, 2, "usage: corvaudioctl list"},
      {{"list", "extra"}, 2, "usage:"},
      {{"set-default", "speaker", "hdmi"}, 2, "usage:"},
      {{"frobnicate"}, 2, "usage:"},
      {{"show", "nothing_here"}, 1, "no endpoint named 'nothing_here' (0x80070490)"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
  }
  // A socket path that does not exist stands for a sound server that does not answer.
  const ToolRun no_server = run({"list"}, "unix:" + machine_.root() + "/no-socket");
  EXPECT_EQ(no_server.status, 1);
  EXPECT_NE(no_server.output.find("no sound server answers (0x88890010)"), std::string::npos) << no_server.output;
}

}  // namespace
