// Real time through Debian's own kernel: the guest plays and records at once through the bus
// driver, with ALSA's small, middle and large buffers, and each stream must run at the device's
// pace, measured by ALSA's own position against the guest's clock. The device loses a period for
// good whenever the bus driver has nothing for it to play or no request for it to answer, so a
// stream that falls behind real time shows here as a rate below one. Then two captures in a row
// (the second may carry nothing of the first) and Norvex stopped while both streams run (the
// device leaves the guest at once and no program is left hanging).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/support/busdriver_run.h"
#include "tests/support/guest_call_run.h"
#include "tests/support/process.h"
#include "tests/support/qemu_guest.h"

namespace {

using namespace std::chrono_literals;
using testing_support::GuestCallRun;
using testing_support::QemuGuest;

const testing_support::GuestImageRecipe kImage{ZELTO_QEMU_IMAGE_BUILDER, ZELTO_GUEST_AGENT, ZELTO_QEMU_CACHE};

constexpr int kMediaPort = 5004;
constexpr const char* kPcm = "-D hw:0,0 -f S16_LE -r 16000 -c 1 -t raw";
constexpr double kFramesPerSecond = 16000;
constexpr int kBytesPerSecond = 32000;
// Each row streams this long both ways at once; the rate is measured between the two marks
// (seconds into the stream), away from the streams' start and end.
constexpr int kStreamSeconds = 20;
constexpr int kFirstMark = 2;
constexpr int kSecondMark = 18;
constexpr double kRateAtLeast = 0.98;
constexpr auto kRowLimit = 90s;
// ALSA's own view of each stream: its position (hw_ptr) in frames.
constexpr const char* kPlaybackStatus = "/proc/asound/card0/pcm0p/sub0/status";
constexpr const char* kCaptureStatus = "/proc/asound/card0/pcm0c/sub0/status";

struct BufferRow {
  int period;  // frames
  int buffer;  // frames
};
constexpr BufferRow kRows[] = {{160, 640}, {320, 1280}, {4096, 16384}};

// Two captures in a row: each this long (the phone's tone is flowing by its end), and the second
// must begin with this much silence, the phone's sender not having started again yet, where a
// leftover of the first would be its tone.
constexpr const char* kCaptureSeconds = "3";
constexpr int kCleanStartBytes = 640;  // 20 ms
constexpr int kMicrophoneHz = 1000;
constexpr int kToneDbfs = -12;

// Norvex stopped while both streams run: the device leaves the guest within this, and aplay and
// arecord end within kProgramsEndLimit.
constexpr auto kDeviceGoneWithin = 2000ms;
constexpr auto kProgramsEndLimit = 20s;
constexpr auto kDeviceLimit = testing_support::kGuestDeviceLimit;
constexpr const char* kDevicePresent = "grep -qs 1209 /sys/bus/usb/devices/*/idVendor";

std::string hw_ptr(const char* status) { return std::string("$(sed -n 's/^hw_ptr *: //p' ") + status + ")"; }
std::string uptime() { return "$(cut -d' ' -f1 /proc/uptime)"; }
std::string buffer_options(const BufferRow& row) {
  return " --period-size=" + std::to_string(row.period) + " --buffer-size=" + std::to_string(row.buffer) + " ";
}

// Whether the file's first (or last) `bytes` bytes are all zero, as a shell test in the guest.
std::string all_zero(const std::string& take, const std::string& file, int bytes) {
  return "[ \"$(" + take + " -c " + std::to_string(bytes) + " " + file + " | tr -d '\\000' | wc -c)\" -eq 0 ]";
}

TEST(KernelRealTime, StreamsKeepTheDevicesPaceCapturesStartCleanAndStoppingNorvexEndsThem) {
  GuestCallRun call(true, kImage);
  std::string why;
  if (call.skip(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(call.start("--media-port " + std::to_string(kMediaPort) + " --media-send tone:" +
                         std::to_string(kMicrophoneHz) + ":" + std::to_string(kToneDbfs)));
  QemuGuest& guest = *call.guest;
  const auto tail = [](const std::string& text) { return text.substr(text.size() > 6000 ? text.size() - 6000 : 0); };
  const auto diagnosis = [&] {
    return "\nguest's kernel:\n" + guest.run("dmesg | tail -30").output + "\nbus driver:\n" +
           tail(testing_support::read_file(call.m.path(testing_support::kBusDriverOutput))) + "\nnorvex:\n" +
           tail(testing_support::read_file(call.m.log_path()));
  };

  for (const BufferRow& row : kRows) {
    SCOPED_TRACE("period " + std::to_string(row.period) + ", buffer " + std::to_string(row.buffer));
    const std::string bytes = std::to_string(kStreamSeconds * kBytesPerSecond);
    const std::string script =
        "head -c " + bytes + " /dev/zero | aplay -q " + kPcm + buffer_options(row) + " 2>/tmp/aplay.err & a=$!; " +
        "arecord -q " + kPcm + buffer_options(row) + "-d " + std::to_string(kStreamSeconds) +
        " 2>/tmp/arecord.err | wc -c >/tmp/arecord.bytes & r=$!; " + "sleep " + std::to_string(kFirstMark) +
        "; u1=" + uptime() + "; p1=" + hw_ptr(kPlaybackStatus) + "; c1=" + hw_ptr(kCaptureStatus) + "; sleep " +
        std::to_string(kSecondMark - kFirstMark) + "; u2=" + uptime() + "; p2=" + hw_ptr(kPlaybackStatus) +
        "; c2=" + hw_ptr(kCaptureStatus) + "; wait $a; ea=$?; wait $r; " +
        "echo MARKS $u1 $p1 $c1 $u2 $p2 $c2 $ea $(cat /tmp/arecord.bytes); cat /tmp/aplay.err /tmp/arecord.err";
    const auto started = std::chrono::steady_clock::now();
    auto run = guest.run(script, kRowLimit);
    const double host_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(run.ok()) << run.code << " " << run.output;
    const auto at = run.output.find("MARKS ");
    ASSERT_NE(at, std::string::npos) << run.output;
    std::istringstream marks(run.output.substr(at + 6));
    double u1 = 0, u2 = 0;
    long long p1 = -1, c1 = -1, p2 = -1, c2 = -1, recorded = -1;
    int aplay_code = -1;
    marks >> u1 >> p1 >> c1 >> u2 >> p2 >> c2 >> aplay_code >> recorded;
    ASSERT_FALSE(marks.fail()) << "a stream was not running at a mark: " << run.output << diagnosis();
    const double seconds = u2 - u1;
    const double playback_rate = static_cast<double>(p2 - p1) / kFramesPerSecond / seconds;
    const double capture_rate = static_cast<double>(c2 - c1) / kFramesPerSecond / seconds;
    std::printf("period %d buffer %d: playback %.4fx, capture %.4fx of the guest's clock over %.2f s; %d s "
                "both ways took %.1f s on the host\n",
                row.period, row.buffer, playback_rate, capture_rate, seconds, kStreamSeconds, host_seconds);
    std::cout << std::flush;
    EXPECT_GE(playback_rate, kRateAtLeast);
    EXPECT_GE(capture_rate, kRateAtLeast);
    EXPECT_EQ(aplay_code, 0) << run.output;
    EXPECT_EQ(recorded, static_cast<long long>(kStreamSeconds) * kBytesPerSecond) << run.output;
  }

  // Two captures in a row: the first ends in the phone's tone, the second begins with silence.
  const std::string capture = std::string("arecord -q ") + kPcm + " -d " + kCaptureSeconds + " ";
  auto captures = guest.run(capture + "/tmp/first.raw && " + capture + "/tmp/second.raw", kRowLimit);
  ASSERT_TRUE(captures.ok()) << captures.output;
  EXPECT_FALSE(guest.run(all_zero("tail", "/tmp/first.raw", kCleanStartBytes)).ok())
      << "the first capture did not end in the phone's tone";
  EXPECT_TRUE(guest.run(all_zero("head", "/tmp/second.raw", kCleanStartBytes)).ok())
      << "the second capture began with audio of the first: "
      << guest.run("head -c 64 /tmp/second.raw | od -An -tx1").output;

  // Norvex stopped while both streams run.
  auto both = guest.run(std::string("aplay -q ") + kPcm + " /dev/zero >/tmp/ap.out 2>&1 & echo $! >/tmp/ap.pid; " +
                        "arecord -q " + kPcm + " >/dev/null 2>/tmp/ar.out & echo $! >/tmp/ar.pid");
  ASSERT_TRUE(both.ok()) << both.output;
  auto running = guest.wait_until(std::string("grep -qs RUNNING ") + kPlaybackStatus + " && grep -qs RUNNING " +
                                      kCaptureStatus,
                                  kDeviceLimit);
  ASSERT_TRUE(running.ok()) << guest.run("cat /tmp/ap.out /tmp/ar.out").output;
  const auto stopped = std::chrono::steady_clock::now();
  call.stop_norvex();
  auto gone = guest.wait_until(std::string("! ") + kDevicePresent, kDeviceLimit);
  const auto gone_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  ASSERT_TRUE(gone.ok()) << guest.run("dmesg | tail -20").output;
  std::printf("the device left the guest %lld ms after Norvex was stopped\n",
              static_cast<long long>(gone_after.count()));
  std::cout << std::flush;
  EXPECT_LE(gone_after, kDeviceGoneWithin);
  auto ended = guest.wait_until("! kill -0 $(cat /tmp/ap.pid) 2>/dev/null && ! kill -0 $(cat /tmp/ar.pid) 2>/dev/null",
                                std::chrono::duration_cast<std::chrono::seconds>(kProgramsEndLimit));
  EXPECT_TRUE(ended.ok()) << guest.run("ps; cat /tmp/ap.out /tmp/ar.out").output;
}

}  // namespace
