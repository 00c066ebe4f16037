// Real time through Debian's own kernel: the guest plays and records at once through the bus
// driver, with ALSA's small, middle and large buffers, and each stream must run at the device's
// pace, measured by ALSA's own position against the guest's clock. The device loses a period for
// good whenever the bus driver has nothing for it to play or no request for it to answer, so a
// stream that falls behind real time shows here as a rate below one. Then two captures in a row
// (the second may carry nothing of the first) and Norvex stopped while both streams run (the
// device leaves the guest at once and no program is left hanging). Each part watches what the
// host gave the emulated processor: a guest starved of the host's CPU cannot keep time itself, so
// its figures are printed and only what the device and the driver decide is held.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/busdriver_run.h"
#include "tests/support/guest_call_run.h"
#include "tests/support/process.h"
#include "tests/support/qemu_guest.h"

namespace {

using namespace std::chrono_literals;
using testing_support::GuestCallRun;
using testing_support::GuestProcessorWatch;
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

// The guest's processor is one host thread under software emulation, and streaming both ways
// keeps about half a CPU busy. On a host too busy to give it that (every core taken, as with
// stress-ng --cpu 16 and more beside it), the guest cannot keep real time whatever the device
// does: its processor then waits for a CPU for much of the time, or is never idle. The row's
// figures are printed either way.
constexpr double kStarvedWaitShare = 0.25;  // of the watched time waiting for a CPU
constexpr double kStarvedBusyShare = 0.9;   // of it running or waiting: never idle
// Half of ALSA's shortest wait for a period (a tenth of a second for the small buffers) spent
// waiting for a CPU within one tenth of a second.
constexpr auto kStarvedStretch = std::chrono::milliseconds(50);
constexpr double kPercent = 100;
constexpr double kRateAtMost = 1.02;

bool starved(const GuestProcessorWatch::Figures& f) {
  return f.waited > kStarvedWaitShare || f.ran + f.waited > kStarvedBusyShare || f.longest_wait >= kStarvedStretch;
}

std::string processor_line(const GuestProcessorWatch::Figures& f) {
  char text[160];
  std::snprintf(text, sizeof text,
                "the guest's processor ran %.0f %% of the time and waited %.0f %% for a host CPU, at most %lld ms "
                "at a stretch of about a tenth of a second",
                f.ran * kPercent, f.waited * kPercent, static_cast<long long>(f.longest_wait.count()));
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// A stream's frames between the marks over the guest's seconds; none when it had ended by one.
std::optional<double> rate(const std::string& first, const std::string& second, double seconds) {
  if (first == "-" || second == "-" || seconds <= 0) return std::nullopt;
  return (number(second) - number(first)) / kFramesPerSecond / seconds;
}

std::string shown(const std::optional<double>& r) {
  if (!r) return "(ended before a mark)";
  char text[32];
  std::snprintf(text, sizeof text, "%.4fx", *r);
  return text;
}

// ALSA's own line when a stream's period did not come within its wait ("... timeout (DMA or IRQ
// trouble?)"), a debug line of snd-pcm turned on through the kernel's dynamic debug, with its time
// on the guest's clock.
constexpr const char* kAlsaTimeoutLines =
    "mount -t debugfs none /sys/kernel/debug 2>/dev/null; "
    "echo 'module snd_pcm +p' >/sys/kernel/debug/dynamic_debug/control 2>/dev/null; ";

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
  ASSERT_TRUE(call.start("--media-port " + std::to_string(kMediaPort) +
                         " --media-send tone:" + std::to_string(kMicrophoneHz) + ":" + std::to_string(kToneDbfs)));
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
    // A stream that has ended by a mark has no position there: "-" stands in for it.
    const std::string script =
        std::string(kAlsaTimeoutLines) + "dmesg -c >/dev/null; " + "u0=" + uptime() + "; head -c " + bytes +
        " /dev/zero | aplay -q " + kPcm + buffer_options(row) + " 2>/tmp/aplay.err & a=$!; " + "arecord -q " + kPcm +
        buffer_options(row) + "-d " + std::to_string(kStreamSeconds) +
        " 2>/tmp/arecord.err | wc -c >/tmp/arecord.bytes & r=$!; " + "sleep " + std::to_string(kFirstMark) +
        "; u1=" + uptime() + "; p1=" + hw_ptr(kPlaybackStatus) + "; c1=" + hw_ptr(kCaptureStatus) + "; sleep " +
        std::to_string(kSecondMark - kFirstMark) + "; u2=" + uptime() + "; p2=" + hw_ptr(kPlaybackStatus) +
        "; c2=" + hw_ptr(kCaptureStatus) + "; wait $a; ea=$?; wait $r; " +
        "echo MARKS $u0 $u1 ${p1:--} ${c1:--} $u2 ${p2:--} ${c2:--} $ea $(cat /tmp/arecord.bytes) " + uptime() +
        "; cat /tmp/aplay.err /tmp/arecord.err; dmesg | grep 'timeout (DMA' || true";
    const auto started = std::chrono::steady_clock::now();
    GuestProcessorWatch watch([&guest] { return guest.processor(); });
    auto run = guest.run(script, kRowLimit);
    const GuestProcessorWatch::Figures processor = watch.stop();
    const double host_seconds = seconds_since(started);
    ASSERT_TRUE(run.ok()) << run.code << " " << run.output;
    const auto at = run.output.find("MARKS ");
    ASSERT_NE(at, std::string::npos) << run.output;
    std::istringstream marks(run.output.substr(at + 6));
    std::string u0, u1, p1, c1, u2, p2, c2, aplay_code, recorded, u3;
    marks >> u0 >> u1 >> p1 >> c1 >> u2 >> p2 >> c2 >> aplay_code >> recorded >> u3;
    ASSERT_FALSE(marks.fail()) << run.output;
    const double seconds = number(u2) - number(u1);
    const std::optional<double> playback_rate = rate(p1, p2, seconds);
    const std::optional<double> capture_rate = rate(c1, c2, seconds);
    std::printf(
        "period %d buffer %d: playback %s, capture %s of the guest's clock over %.2f s; the guest's clock "
        "ran %.2f s while the host's ran %.2f s; %s\n",
        row.period, row.buffer, shown(playback_rate).c_str(), shown(capture_rate).c_str(), seconds,
        number(u3) - number(u0), host_seconds, processor_line(processor).c_str());
    std::cout << std::flush;
    // Never faster than the device's clock, starved or not: a faster stream is the driver answering
    // for the device.
    for (const auto& r : {playback_rate, capture_rate}) {
      if (r) {
        EXPECT_LE(*r, kRateAtMost);
      }
    }
    if (starved(processor)) {
      // Nothing in the guest keeps time then, the kernel's own timer included: ALSA ends a stream
      // whose period did not come within its wait (a tenth of a second for the small buffers), with
      // EIO, when the guest's processor was away that long. Either program may end that way.
      // The programs' last words and ALSA's time-outs, on the guest's clock from the row's start,
      // beside when the processor's longest wait ended on the host's.
      const std::string ends = run.output.substr(run.output.find('\n', at) + 1);
      std::printf(
          "the guest was starved of the host's CPU: its rates are shown, not held; its longest wait ended "
          "%.2f s into the row (host), the row started at %s s (guest)\n%s",
          std::chrono::duration<double>(processor.longest_wait_end).count(), u0.c_str(), ends.c_str());
      std::cout << std::flush;
      for (const char* program : {"aplay", "arecord"}) {
        const auto line = run.output.find(std::string(program) + ":");
        if (line != std::string::npos) {
          EXPECT_NE(run.output.find("Input/output error", line), std::string::npos) << run.output << diagnosis();
        }
      }
      continue;
    }
    ASSERT_TRUE(playback_rate && capture_rate) << "a stream was not running at a mark: " << run.output << diagnosis();
    EXPECT_GE(*playback_rate, kRateAtLeast) << diagnosis();
    EXPECT_GE(*capture_rate, kRateAtLeast) << diagnosis();
    EXPECT_EQ(aplay_code, "0") << run.output;
    EXPECT_EQ(recorded, std::to_string(kStreamSeconds * kBytesPerSecond)) << run.output;
  }

  // Two captures in a row: the first ends in the phone's tone, the second begins with silence.
  // The second capture's first data is what the device answers after the guest's first URB of
  // it; the phone's sender starts again only on the capture's start (its interface's alternate
  // setting) and takes a while to do so. A guest held up between the two for that long has the
  // new stream's audio from its first byte: then the check is shown, not held, as for the rows.
  // That audio comes out of the PC's decoder, which runs on from the first stream, distorted at
  // first; a leftover of the first capture would be its clean tone.
  const std::string capture = std::string("arecord -q ") + kPcm + " -d " + kCaptureSeconds + " ";
  GuestProcessorWatch captures_watch([&guest] { return guest.processor(); });
  auto captures = guest.run(capture + "/tmp/first.raw && " + capture + "/tmp/second.raw", kRowLimit);
  const GuestProcessorWatch::Figures captures_processor = captures_watch.stop();
  const bool captures_starved = starved(captures_processor);
  std::printf("two captures: %s\n", processor_line(captures_processor).c_str());
  std::cout << std::flush;
  if (!captures.ok() && captures_starved && captures.output.find("Input/output error") != std::string::npos) {
    std::printf(
        "two captures: the guest was starved of the host's CPU and a capture ended on ALSA's time-out; "
        "not held\n");
    std::cout << std::flush;
  } else {
    ASSERT_TRUE(captures.ok()) << captures.output;
    const bool first_ends_in_tone = !guest.run(all_zero("tail", "/tmp/first.raw", kCleanStartBytes)).ok();
    const bool second_starts_clean = guest.run(all_zero("head", "/tmp/second.raw", kCleanStartBytes)).ok();
    const std::string second_head = guest.run("head -c 64 /tmp/second.raw | od -An -tx1").output;
    if (captures_starved) {
      std::printf(
          "two captures: the guest was starved of the host's CPU: the first %s in the tone, the second %s "
          "with silence; not held\n%s",
          first_ends_in_tone ? "ended" : "did not end", second_starts_clean ? "began" : "did not begin",
          second_head.c_str());
      std::cout << std::flush;
    } else {
      EXPECT_TRUE(first_ends_in_tone) << "the first capture did not end in the phone's tone";
      EXPECT_TRUE(second_starts_clean) << "the second capture began with audio of the first: " << second_head;
    }
  }

  // Norvex stopped while both streams run.
  auto both = guest.run(std::string("aplay -q ") + kPcm + " /dev/zero >/tmp/ap.out 2>&1 & echo $! >/tmp/ap.pid; " +
                        "arecord -q " + kPcm + " >/dev/null 2>/tmp/ar.out & echo $! >/tmp/ar.pid");
  ASSERT_TRUE(both.ok()) << both.output;
  auto running = guest.wait_until(
      std::string("grep -qs RUNNING ") + kPlaybackStatus + " && grep -qs RUNNING " + kCaptureStatus, kDeviceLimit);
  ASSERT_TRUE(running.ok()) << guest.run("cat /tmp/ap.out /tmp/ar.out").output;
  const auto stopped = std::chrono::steady_clock::now();
  GuestProcessorWatch stop_watch([&guest] { return guest.processor(); });
  call.stop_norvex();
  auto gone = guest.wait_until(std::string("! ") + kDevicePresent, kDeviceLimit);
  const auto gone_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  ASSERT_TRUE(gone.ok()) << diagnosis();
  const GuestProcessorWatch::Figures stop_processor = stop_watch.stop();
  std::printf("the device left the guest %lld ms after Norvex was stopped; %s\n",
              static_cast<long long>(gone_after.count()), processor_line(stop_processor).c_str());
  std::cout << std::flush;
  // A starved guest notices late what the driver did at once; it must still notice.
  if (!starved(stop_processor)) {
    EXPECT_LE(gone_after, kDeviceGoneWithin);
  }
  auto ended = guest.wait_until("! kill -0 $(cat /tmp/ap.pid) 2>/dev/null && ! kill -0 $(cat /tmp/ar.pid) 2>/dev/null",
                                std::chrono::duration_cast<std::chrono::seconds>(kProgramsEndLimit));
  EXPECT_TRUE(ended.ok()) << guest.run("ps; cat /tmp/ap.out /tmp/ar.out").output;
}

}  // namespace
