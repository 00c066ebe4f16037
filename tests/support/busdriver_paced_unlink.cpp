/*
 * Drives the emulated speaker through a USB/IP client and reads process figures from /proc for the
 * bus driver's tests. start_speaker_stream sets the speaker up as a host does before it plays.
 * run_paced_unlink then submits and at once unlinks one OUT URB per period, reading replies in
 * between.
 */
#include "tests/support/busdriver_paced_unlink.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

namespace {

constexpr uint8_t kDeviceOut = 0x00, kInterfaceOut = 0x01, kEndpointOut = 0x22;
constexpr uint8_t kSetConfiguration = 9, kSetInterface = 11, kSetCur = 0x01;
constexpr uint16_t kSpeakerInterface = 1, kStreamingSetting = 1, kConfiguration = 1;
constexpr uint16_t kSamplingFreqControl = 0x0100;
constexpr uint16_t kSpeakerEndpointAddress = 0x01;
const std::vector<uint8_t> k16kHz = {0x80, 0x3E, 0x00};
constexpr uint32_t kSpeakerEp = 1, kDirOut = 0;
constexpr uint32_t kPacketBytes = 32;  // 1 ms of 16 kHz mono 16-bit audio
constexpr auto kSecond = std::chrono::seconds(1);

}  // namespace

// The three requests go in this order, and && stops at the first that fails; a request counts only
// when a reply came and its status is 0.
bool start_speaker_stream(UsbipClient& c) {
  const auto ok = [](const std::optional<UsbipReply>& r) { return r.has_value() && r->status == 0; };
  return ok(c.control(kDeviceOut, kSetConfiguration, kConfiguration, 0, 0)) &&
         ok(c.control(kInterfaceOut, kSetInterface, kStreamingSetting, kSpeakerInterface, 0)) &&
         ok(c.control(kEndpointOut, kSetCur, kSamplingFreqControl, kSpeakerEndpointAddress,
                      static_cast<uint16_t>(k16kHz.size()), k16kHz));
}

PacedUnlinkResult run_paced_unlink(UsbipClient& c, const PacedUnlinkRun& run) {
  PacedUnlinkResult result;
  // One length per packet: with the default 100 packets that makes 100 entries of 32 bytes, and
  // 3200 bytes of filler audio in every URB.
  const std::vector<uint32_t> lengths(run.packets, kPacketBytes);
  const std::vector<uint8_t> audio(static_cast<std::size_t>(run.packets) * kPacketBytes, 0x5A);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  auto next_report = start + kSecond;
  while (std::chrono::steady_clock::now() - start < run.duration) {
    const uint32_t urb = c.submit(kSpeakerEp, kDirOut, static_cast<uint32_t>(audio.size()), audio, nullptr, lengths);
    c.unlink(urb);
    ++result.submitted;
    // next counts from the start, not from now, so lateness never piles up: with a 100 ms period
    // URB n is due at n×100 ms, and a late loop finds next already past, skips the wait and
    // submits at once.
    next += run.period;
    // The replies, as they come, until the next URB is due.
    while (std::chrono::steady_clock::now() < next) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      if (!c.reply_waiting(std::max(left, std::chrono::milliseconds(0)))) continue;
      // A reply was waiting, so failing to read it within a second counts as the connection gone
      // or a malformed reply, and the run returns with its counts so far.
      if (!c.read_reply(kSecond).has_value()) {
        result.connection_lost = true;
        result.failure =
            "the connection ended or a reply was malformed after " + std::to_string(result.submitted) + " URBs";
        return result;
      }
      ++result.replies;
    }
    // Checked once per URB, so the callback runs at most once per loop; after a stall next_report
    // moves a second at a time and catches up over later URBs.
    if (std::chrono::steady_clock::now() >= next_report) {
      next_report += kSecond;
      if (run.each_second && !run.each_second(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start))) {
        break;
      }
    }
  }
  return result;
}

long resident_kb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind from position 0 matches only at the line's start; 0 comes back when the file or the
    // line is missing.
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(std::string("VmRSS:").size()));
      long kb = 0;
      fields >> kb;
      return kb;
    }
  }
  return 0;
}

int pid_with_env(const std::string& comm, const std::string& env_entry) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = read_file(entry.path() / "comm");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text != comm) continue;
    const std::string env = read_file(entry.path() / "environ");
    std::size_t at = 0;
    while (at < env.size()) {
      const std::size_t end = env.find('\0', at);
      // environ holds NUL-separated entries, each of which must equal env_entry whole; the first
      // matching pid the walk over /proc meets is returned.
      if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, env_entry) == 0) return std::stoi(name);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return -1;
}

}  // namespace testing_support
