#pragma once
// The PC's audio streams to and from the speakerphone while a call is in progress, kept as a
// host's audio driver keeps them: a number of isochronous requests outstanding in each direction,
// each request (10 ms of the speaker signal, a WAV file played in a loop, a tone or silence; or
// room for 10 ms of the microphone) replaced by the next as soon as the device answers it. The
// device acknowledges OUT requests as its render side consumes them, so its clock paces the
// speaker stream and the requests outstanding are the lead it plays from; it answers IN requests
// with the audio it captured, which is appended to a WAV file. The host's 10 ms clock tops both
// directions up and counts the periods in which the device took none of the speaker audio.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "event_log.h"
#include "usb_transfers.h"
#include "wav_file.h"

namespace vbus {

struct AudioOptions {
  std::vector<int16_t> play;      // speaker signal, played in a loop (empty: tone or silence)
  std::optional<double> tone_hz;  // a sine in place of a file
  double tone_dbfs = -20.0;
  std::string record_path;  // the microphone stream's WAV file (empty: not kept)
  // Latency marks: the period that starts every `mark_every_ms` of the speaker signal is logged
  // with the monotonic time it left. A tone sounds only in those periods (the rest is silence); a
  // played file is sent whole, its own marks where it put them.
  uint32_t mark_every_ms = 0;
  unsigned out_outstanding = 3;
  unsigned in_outstanding = 8;
};

// The periodic tone or file signal, 16-bit mono.
class SpeakerSignal {
 public:
  SpeakerSignal(const AudioOptions& options, uint32_t rate) : options_(options), rate_(rate) {}
  // The next `samples` samples as little-endian bytes.
  std::vector<uint8_t> next(std::size_t samples);

 private:
  const AudioOptions& options_;
  uint32_t rate_;
  std::size_t play_at_ = 0;
  double phase_ = 0.0;
};

class AudioStreams {
 public:
  struct Endpoints {
    uint8_t speaker = 0;  // endpoint addresses from the configuration
    uint8_t microphone = 0;
    uint32_t speaker_rate = 0;
    uint32_t microphone_rate = 0;
    uint8_t microphone_channels = 1;
  };
  AudioStreams(Transfers& transfers, EventLog& events, const AudioOptions& options)
      : transfers_(transfers), events_(events), options_(options) {}

  void configure(const Endpoints& endpoints) { endpoints_ = endpoints; }
  void start_speaker();
  void start_microphone();
  void stop();
  bool active() const { return speaker_ || microphone_; }
  // One 10 ms period of the host's clock: both active directions topped up.
  void period();

  uint64_t out_sent() const { return out_sent_; }
  uint64_t out_acked() const { return out_acked_; }
  uint64_t out_skipped() const { return out_skipped_; }
  uint64_t in_replies() const { return in_replies_; }
  uint64_t in_bytes() const { return in_bytes_; }

 private:
  // Sends requests until the direction's outstanding figure is reached; one request (false:
  // the connection refused it).
  void fill_out();
  void fill_in();
  bool send_out();
  bool send_in();
  void report_out();
  void report_in();

  Transfers& transfers_;
  EventLog& events_;
  const AudioOptions& options_;
  Endpoints endpoints_;
  std::optional<SpeakerSignal> signal_;
  WavWriter recording_;
  bool speaker_ = false;
  bool microphone_ = false;
  unsigned out_in_flight_ = 0;
  unsigned in_in_flight_ = 0;
  uint64_t out_sent_ = 0, out_acked_ = 0, out_skipped_ = 0, out_failed_ = 0;
  uint64_t in_sent_ = 0, in_replies_ = 0, in_bytes_ = 0, in_bad_ = 0;
  uint64_t acked_at_period_ = 0;  // out_acked_ at the last period of the host's clock
  uint64_t signal_periods_ = 0;   // periods of the speaker signal sent since the stream started
};

}  // namespace vbus
