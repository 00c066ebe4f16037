#pragma once
// A paced importer that sends the speaker long isochronous OUT URBs and unlinks each at once, as a
// host that keeps cancelling its playback would: every `period` one URB of `packets` packets and
// its unlink, the replies read as they come. What reaches the device from it is audio nobody
// waits for; the bus driver must neither keep it nor let it grow its memory or its log.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "tests/support/busdriver_usbip_client.h"

namespace testing_support {

// Speaker of the emulated device: interface 1 to its streaming setting and a 16 kHz rate, as a
// host does before it plays. false when a request fails.
bool start_speaker_stream(UsbipClient& c);

struct PacedUnlinkRun {
  std::chrono::milliseconds duration{0};
  std::chrono::milliseconds period{100};
  uint32_t packets = 100;  // per URB: 100 ms of 16 kHz mono audio
  // Called about once a second with the time run so far; false ends the run early.
  std::function<bool(std::chrono::milliseconds)> each_second;
};

struct PacedUnlinkResult {
  uint32_t submitted = 0;
  uint32_t replies = 0;  // RET_SUBMIT and RET_UNLINK together
  bool connection_lost = false;
  std::string failure;  // empty when the run went as planned
};

PacedUnlinkResult run_paced_unlink(UsbipClient& c, const PacedUnlinkRun& run);

// The resident memory of a process in kB (VmRSS), 0 when it cannot be read.
long resident_kb(int pid);
// The process named `comm` whose environment holds `env_entry` ("NAME=value"): a program of one
// test's own among others of the same name.
int pid_with_env(const std::string& comm, const std::string& env_entry);

}  // namespace testing_support
