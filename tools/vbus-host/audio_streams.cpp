/*
 * Drives the emulated device's isochronous audio through transfers_: a speaker stream of generated
 * samples goes out, and a microphone stream's replies are counted and optionally recorded.
 * period() runs once per 10 ms of the host's clock and tops each running stream up to its allowed
 * number of outstanding requests. Each completion refills at once, so the device's pace sets the
 * rate. Counters are written as events every hundred completions and when stop() ends the streams.
 */
#include "audio_streams.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vbus {

namespace {

constexpr int kBitsPerByte = 8;
constexpr std::size_t kBytesPerSample = 2;
constexpr uint32_t kPeriodsPerSecond = 100;  // 10 ms periods
constexpr uint32_t kPacketsPerPeriod = 10;   // one isochronous packet per 1 ms frame
constexpr std::size_t kIsoDescriptorSize = 16;
constexpr uint32_t kUrbIsoAsap = 0x0002;  // transfer_flags: the next free frame
constexpr uint32_t kIsoInterval = 1;
constexpr uint8_t kEndpointNumberMask = 0x0F;
constexpr double kFullScale = 32767.0;
constexpr double kDbPerDecade = 20.0;
constexpr double kDecade = 10.0;
// Counts are logged once a second of periods, and when a stream stops.
constexpr uint64_t kReportEvery = kPeriodsPerSecond;
constexpr uint32_t kMsPerPeriod = 1000 / kPeriodsPerSecond;
constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kUsPerSecond = 1000000;

uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kUsPerSecond + static_cast<uint64_t>(ts.tv_nsec) / kNsPerUs;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (kBitsPerByte * i)));
}

}  // namespace

// Produces 16-bit little-endian samples: the play buffer looped from where it left off, else a
// sine at tone_hz scaled from tone_dbfs (-6 dBFS gives about 16422), else silence. The phase is
// wrapped to one turn so it keeps its precision over long runs.
std::vector<uint8_t> SpeakerSignal::next(std::size_t samples) {
  std::vector<uint8_t> out;
  out.reserve(samples * kBytesPerSample);
  const double amplitude = kFullScale * std::pow(kDecade, options_.tone_dbfs / kDbPerDecade);
  const double step = options_.tone_hz ? 2.0 * std::numbers::pi * *options_.tone_hz / rate_ : 0.0;
  for (std::size_t i = 0; i < samples; ++i) {
    int16_t s = 0;
    if (!options_.play.empty()) {
      s = options_.play[play_at_];
      play_at_ = (play_at_ + 1) % options_.play.size();
    } else if (options_.tone_hz) {
      s = static_cast<int16_t>(std::lround(amplitude * std::sin(phase_)));
      phase_ = std::fmod(phase_ + step, 2.0 * std::numbers::pi);
    }
    out.push_back(static_cast<uint8_t>(s));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> kBitsPerByte));
  }
  return out;
}

// A fresh signal restarts the tone phase and the play position, and mark numbering restarts at
// period 0. Taking the current ack count keeps the first period from counting as skipped.
void AudioStreams::start_speaker() {
  if (speaker_) return;
  speaker_ = true;
  signal_periods_ = 0;
  acked_at_period_ = out_acked_;
  signal_.emplace(options_, endpoints_.speaker_rate);
}

void AudioStreams::start_microphone() {
  if (microphone_) return;
  microphone_ = true;
  // A recording that cannot be opened is reported, and the microphone stream runs without it.
  if (!options_.record_path.empty() &&
      !recording_.open(options_.record_path, endpoints_.microphone_rate, endpoints_.microphone_channels)) {
    events_.write(Event("audio_record_failed").text("path", options_.record_path));
  }
}

// Completions that arrive after stop still decrement the in-flight counts, but they no longer
// refill or record.
void AudioStreams::stop() {
  if (speaker_) report_out();
  if (microphone_) report_in();
  speaker_ = microphone_ = false;
  recording_.close();
}

void AudioStreams::period() {
  if (speaker_) {
    // A period of the host's clock in which the device took none of the speaker audio it holds.
    if (out_in_flight_ > 0 && out_acked_ == acked_at_period_) ++out_skipped_;
    acked_at_period_ = out_acked_;
    fill_out();
  }
  if (microphone_) fill_in();
}

void AudioStreams::fill_out() {
  while (speaker_ && out_in_flight_ < options_.out_outstanding) {
    if (!send_out()) return;
  }
}

void AudioStreams::fill_in() {
  while (microphone_ && in_in_flight_ < options_.in_outstanding) {
    if (!send_in()) return;
  }
}

bool AudioStreams::send_out() {
  // One period of samples: 48000 Hz gives 960 bytes, split into ten packets of 96.
  const uint32_t bytes = static_cast<uint32_t>(endpoints_.speaker_rate / kPeriodsPerSecond * kBytesPerSample);
  SubmitRequest r;
  r.direction = kUsbipDirOut;
  r.ep = endpoints_.speaker & kEndpointNumberMask;
  r.transfer_flags = kUrbIsoAsap;
  r.transfer_buffer_length = bytes;
  r.number_of_packets = kPacketsPerPeriod;
  r.interval = kIsoInterval;
  r.out_data = signal_->next(bytes / kBytesPerSample);
  const uint64_t period = signal_periods_++;
  // With mark_every_ms 1000, every hundredth period keeps its signal and the rest are zeroed,
  // unless a play buffer is set. The signal is generated either way, so the tone stays continuous
  // across marks.
  const uint32_t mark_periods = options_.mark_every_ms / kMsPerPeriod;
  const bool mark = mark_periods != 0 && period % mark_periods == 0;
  if (mark_periods != 0 && !mark && options_.play.empty()) std::fill(r.out_data.begin(), r.out_data.end(), 0);
  // The packet descriptors follow the data, in the requests' byte order.
  for (uint32_t i = 0; i < kPacketsPerPeriod; ++i) {
    // Each packet gets its offset and its length, then two zero words, 16 bytes in all.
    put_be32(r.out_data, i * (bytes / kPacketsPerPeriod));
    put_be32(r.out_data, bytes / kPacketsPerPeriod);
    put_be32(r.out_data, 0);
    put_be32(r.out_data, 0);
  }
  const uint32_t seqnum = transfers_.submit(std::move(r), [this](const SubmitReply& reply) {
    --out_in_flight_;
    if (reply.status != 0) ++out_failed_;
    else ++out_acked_;
    if (out_acked_ % kReportEvery == 0 && reply.status == 0) report_out();
    // The acknowledged request's place goes to the next one at once, as a host's audio driver
    // resubmits on completion: the device's consumption paces the speaker stream.
    fill_out();
  });
  // Seqnum 0 means the submit did not go out. The fill loop stops here, and the next period tries
  // again.
  if (seqnum == 0) return false;
  ++out_in_flight_;
  ++out_sent_;
  if (mark) events_.write(Event("speaker_mark").num("period", period).num("monotonic_us", monotonic_us()));
  return true;
}

bool AudioStreams::send_in() {
  // At 48000 Hz with two channels, one period is 1920 bytes.
  const uint32_t bytes = static_cast<uint32_t>(endpoints_.microphone_rate / kPeriodsPerSecond * kBytesPerSample *
                                               endpoints_.microphone_channels);
  SubmitRequest r;
  r.direction = kUsbipDirIn;
  r.ep = endpoints_.microphone & kEndpointNumberMask;
  r.transfer_flags = kUrbIsoAsap;
  r.transfer_buffer_length = bytes;
  r.number_of_packets = kPacketsPerPeriod;
  r.interval = kIsoInterval;
  const uint32_t seqnum = transfers_.submit(std::move(r), [this](const SubmitReply& reply) {
    --in_in_flight_;
    ++in_replies_;
    // The audio, then one packet descriptor per packet.
    const std::size_t n = std::min<std::size_t>(reply.actual_length, reply.data.size());
    // A reply counts as bad when it failed, or when its data is not the audio plus ten 16-byte
    // packet descriptors. A successful reply still counts its audio bytes even when flagged bad.
    if (reply.status != 0 || reply.data.size() != n + kPacketsPerPeriod * kIsoDescriptorSize) ++in_bad_;
    if (reply.status == 0) {
      in_bytes_ += n;
      if (microphone_) recording_.append(reply.data.data(), n);
    }
    if (in_replies_ % kReportEvery == 0) report_in();
    fill_in();
  });
  if (seqnum == 0) return false;
  ++in_in_flight_;
  ++in_sent_;
  return true;
}

void AudioStreams::report_out() {
  events_.write(Event("iso_out_acked")
                    .num("sent", out_sent_)
                    .num("acked", out_acked_)
                    .num("outstanding", out_in_flight_)
                    .num("skipped", out_skipped_)
                    .num("failed", out_failed_));
}

void AudioStreams::report_in() {
  events_.write(Event("iso_in_bytes")
                    .num("bytes", in_bytes_)
                    .num("replies", in_replies_)
                    .num("outstanding", in_in_flight_)
                    .num("bad_replies", in_bad_)
                    .num("recorded", recording_.data_bytes()));
}

}  // namespace vbus
