#pragma once
// The association against the phone simulator over plain TCP on 127.0.0.2: each test's own
// program, settings, pairing session, soft device and media streams, handed to the association, a run that records what
// the simulator received, and readers of that record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/program.h"
#include "common/run.h"
#include "common/settings.h"
#include "link/netwatch/network_adapter.h"
#include "link/pairing/association.h"
#include "link/pairing/pair_mode.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/session_flags.h"
#include "link/transport/link_state.h"
#include "link/xml/xml_requests.h"
#include "media/media_streams.h"
#include "platform/os/clock.h"
#include "shell/app_state.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/phone_sim_process.h"
#include "tests/support/temp_dir.h"

namespace association_test {

using namespace zelto::softdev;
using namespace zelto::link;
using zelto::media::MediaStreams;

using testing_support::LogCapture;
using testing_support::PhoneSimProcess;

inline constexpr const char* kPhoneAddress = "127.0.0.2";
inline constexpr const char* kPairCode = "Kq7Zp2Wd";
inline constexpr const char* kGruu = "sip:desk.user@example.test;opaque=user:epid:Zq81;gruu";
inline constexpr uint16_t kMediaPort = 6123;

inline uint32_t address_be(const char* text) { return inet_addr(text); }

inline std::string dotted(uint32_t addr_be) {
  in_addr a{};
  a.s_addr = addr_be;
  return inet_ntoa(a);
}

// The elements of the documents the phone received, in order ("" for an empty body).
inline std::vector<std::string> received_elements(const std::string& record) {
  std::vector<std::string> out;
  std::istringstream in(record);
  std::string line;
  const std::string key = "\"element\": ";
  while (std::getline(in, line)) {
    if (line.find("\"event\": \"document\"") == std::string::npos) continue;
    const std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::size_t start = at + key.size();
    if (line.compare(start, 4, "null") == 0) {
      out.emplace_back();
    } else {
      const std::size_t end = line.find('"', start + 1);
      out.push_back(line.substr(start + 1, end - start - 1));
    }
  }
  return out;
}

// The value of a JSON string field "name": "..." in the record (first occurrence).
inline std::string record_field(const std::string& record, const std::string& name) {
  const std::string key = "\"" + name + "\": \"";
  const std::size_t at = record.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return record.substr(start, record.find('"', start) - start);
}

inline const std::vector<std::string> kAnnouncements = {"NorvexVersion", "ClientIPAddress", "PCLockStatus"};

inline std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AssociationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.PLAYBACK_MODE_EN = 1;
    pairing_.choose_link(LINK_TCP);
    pairing_.use_ssh_tunnel.store(0);
    pairing_.set_pair_code(kPairCode);
  }
  void TearDown() override { pairing_.ctl_socket.close(); }

  GruuHandover gruu_now() { return device_.hid_requests.gruu_snapshot(); }

  // The association's context: this test's run, pairing session and device.
  RequestContext context() { return RequestContext{zelto::common::Run{program_, settings_}, pairing_, device_}; }

  int associate(uint16_t port) { return start_assoc_client(context(), media_, address_be(kPhoneAddress), htons(port)); }

  // Associates with a simulator started with `options`; ends the link so that the simulator's
  // record is complete, and returns the result.
  int run(const std::vector<std::string>& options) {
    PhoneSimProcess sim(options);
    EXPECT_TRUE(sim.wait_ready()) << sim.output();
    const int result = associate(sim.port());
    pairing_.ctl_socket.close();
    EXPECT_EQ(sim.wait_exit(), 0) << sim.output();
    record_ = sim.record();
    return result;
  }

  Program program_;
  PairingSession pairing_;
  SoftDevice device_;
  Settings settings_;
  MediaStreams media_;
  std::string record_;
};

}  // namespace association_test
