#pragma once
// Pairing sessions in the test's own process: fake transports in place of TLS, the SSH tunnel,
// the association and the set-up, and a phone that announces itself on the discovery port.
// Announcing needs the test to run in a network namespace of its own (tests/support/in_netns.sh).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/pairing/session_hooks.h"

namespace testing_support {

// Fake transports for the sessions a test runs with hooks(). Each call the session makes is
// recorded as a line: "tls 127.0.0.2:24804", "ssh 127.0.0.2:24804", "assoc 127.0.0.2:24804",
// "run 127.0.0.2", "cleanup" (ports in host order).
class FakeTransports {
 public:
  FakeTransports() = default;
  FakeTransports(const FakeTransports&) = delete;
  FakeTransports& operator=(const FakeTransports&) = delete;

  int tls_result = 0;  // initiateTLSConn: 0, -1 (SSH next time), -2 (no fall-back)
  // When set, initiateTLSConn's result for the dotted address (in place of tls_result).
  std::function<int(const std::string& host)> tls_result_for;
  int ssh_result = 1;    // create_ssh_tunnel: 1 tunnel up, 0 failure
  int assoc_result = 1;  // start_assoc_client: above 0 associated
  // Called just before the association's result is returned (e.g. to set pair_error_state).
  std::function<void()> on_assoc;
  // Runs as the session's set-up, reception and teardown.
  std::function<void()> on_run;

  // The routines a session calls out to, each recording its call here; they refer to this object,
  // which outlives every session given them.
  zelto::link::SessionHooks hooks();

  // The calls since the last take_calls(), joined by ", ".
  std::string take_calls();

 private:
  void record(std::string line);
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// Sends 16-byte announcements to 127.0.0.1:2081 from `from` every few milliseconds until
// destroyed. The address field is `from`, so the session takes it as its sender's announcement.
class Announcer {
 public:
  Announcer(const std::string& from, uint16_t control_port, uint8_t protocol);
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends self-consistent 16-byte announcements (TLS offered) to 127.0.0.1:2081 from `count`
// consecutive addresses from `first` on, one after the other as fast as they go, until destroyed.
class AnnouncementFlood {
 public:
  AnnouncementFlood(const std::string& first, int count, uint16_t control_port);
  ~AnnouncementFlood();
  AnnouncementFlood(const AnnouncementFlood&) = delete;
  AnnouncementFlood& operator=(const AnnouncementFlood&) = delete;
  // Whether every address could be bound.
  bool ok() const { return ok_; }
  uint64_t sent() const { return sent_.load(); }

 private:
  std::vector<int> fds_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// Entries of /proc/self/fd.
int open_descriptor_count();

}  // namespace testing_support
