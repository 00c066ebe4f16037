// Two sessions side by side, each with its own soft device, media streams, events, phone link and
// run: the requests of their hosts (isochronous OUT and IN, interrupt IN, and records for an
// endpoint the device does not have, through the whole dispatch) and the steps of their threads
// (render tick and speaker acknowledgement, receive step, capture pacing tick and microphone reply,
// interrupt tick and its reply) run at once on both, and each session's output is what its own
// input makes. Whatever the steps still shared (a codec state, the RTP counters, a ring, an event)
// shows as a race under ThreadSanitizer and as audio or numbering that does not match its session.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/run.h"
#include "common/shared_lists.h"
#include "common/soft_device_state.h"
#include "media/media_session.h"
#include "media/media_streams_control.h"
#include "media/playback/g722_glue.h"
#include "media/playback/playback_ticks.h"
#include "media/rtp/rtp_header.h"
#include "platform/os/event.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/device_session.h"
#include "softdev/interrupt/interrupt_ep.h"
#include "softdev/usbip/link_serve.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/usbip/usb_request.h"
#include "softdev/usbip/usbip_records.h"
#include "tests/support/log_capture.h"
#include "tests/support/usb_records.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;

namespace {

using Bytes = std::vector<uint8_t>;
using platform::ResetMode;
using testing_support::endpoint_record;

// Ticks of each thread of each session: enough for the two sessions' threads to overlap many
// times over, few enough for a sanitized build on a busy machine.
constexpr int kTicks = 1500;
// Isochronous packets in each request, as a host sends them for 10 ms.
constexpr int kIsochPackets = 10;
// An endpoint the emulated device does not have.
constexpr uint32_t kNoSuchEndpoint = 9;

// The phone link of one session: what its interrupt thread asked of the phone.
class CountingLink final : public PhoneLink {
 public:
  int prepare_and_send_request(int, const char*) override {
    ++requests;
    return 0;
  }
  int prepare_and_send_response(int, const char (*)[kXmlTextSlotBytes]) override { return 0; }
  int kick() override { return 0; }
  void set_link_down() override {}
  bool count_down_unpaired() override { return false; }
  int requests = 0;  // the session's interrupt thread's alone
};

DeviceEvents session_events() {
  DeviceEvents ev;
  ev.pb_complete = platform::create_event(ResetMode::Auto, false);
  ev.cp_complete = platform::create_event(ResetMode::Auto, false);
  ev.int_complete = platform::create_event(ResetMode::Auto, false);
  return ev;
}

// One session: everything its threads reach, and what each of its threads saw.
struct Side {
  explicit Side(int seed) : seed(seed) {
    device.Soft_device_state.store(PAIRED);
    host.mic_active.store(1);
    streams.pb_session_ok.store(1);
    streams.mic_session_ok.store(1);
    for (std::size_t i = 0; i < kPcmBlockSamples; ++i) {
      block[i] = static_cast<int16_t>((static_cast<int>(i) * (97 + seed) + seed * 1000) % 8000 - 4000);
    }
  }

  const int seed;
  Program program;
  Settings settings;
  SoftDevice device;
  DeviceSessionState host;
  MediaStreams streams;
  CountingLink phone;
  MediaStreamsControl media{streams};
  DeviceEvents events = session_events();
  const Run run{program, settings};
  // The user interface hears nothing here: the one that drops every event keeps no state.
  const DeviceSession device_session{device, host, events, phone, media, run, shell_events()};
  const MediaSession media_session{device, host, streams, events, run};
  int16_t block[kPcmBlockSamples] = {};

  // Render thread: the packets it sent and the playback acknowledgements it wrote.
  std::vector<Bytes> sent;
  std::vector<uint32_t> acknowledged;
  int pb_completions = 0;
  // Receive thread: the capture slot each datagram filled, and the microphone replies written.
  std::vector<Bytes> stored;
  int cp_completions = 0;
  int in_replies = 0;
  // Interrupt thread: the completions it saw and the replies written.
  int int_completions = 0;
  std::size_t int_replies = 0;
};

Side* sides[2] = {};

// The render tick's send: into the session whose streams it names.
long record_send(MediaStreams& m, const uint8_t* packet, std::size_t len, int*) {
  for (Side* s : sides) {
    if (&s->streams == &m) {
      s->sent.emplace_back(packet, packet + len);
      return static_cast<long>(len);
    }
  }
  ADD_FAILURE() << "a packet for streams of no session";
  return -1;
}

void render_thread(Side& s) {
  RenderTickState st(kPcmBlockBytes);
  st.encoder.init_PCM_to_G722();
  st.send = record_send;
  testing_support::RecordingWriter link;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.block);
  for (int i = 1; i <= kTicks; ++i) {
    const Bytes audio(bytes, bytes + kPcmBlockBytes);
    process_Isoch_out_requests(
        s.device_session, make_usb_request(endpoint_record(static_cast<uint32_t>(i), kEpIsochOut, 0, kPcmBlockBytes,
                                                           audio, kIsochPackets)));
    render_tick(s.media_session, st);
    if (s.events.pb_complete->try_acquire()) ++s.pb_completions;
    ASSERT_TRUE(serve_pb_complete(s.device, link.writer()));
  }
  for (std::size_t i = 0; i < link.records().size(); ++i) s.acknowledged.push_back(link.header(i).seqnum);
}

// A datagram of the phone of session `seed`: a fixed header and one frame of its own code bytes.
Bytes phone_datagram(int seed, int n) {
  Bytes d = {0x80, kRtpPayloadTypeG722, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < kG722FrameBytes; ++i) d.push_back(static_cast<uint8_t>(seed * 53 + n * 11 + i * 7));
  return d;
}

void receive_thread(Side& s) {
  ReceiveState st;
  st.decoder.init_G722_to_PCM();
  testing_support::RecordingWriter link;
  RealPacingCounter counter;
  PacingTimer pacing(s.streams.cp_timer_drift_us, false, counter);
  for (int n = 0; n < kTicks; ++n) {
    const Bytes d = phone_datagram(s.seed, n);
    std::memcpy(st.datagram, d.data(), d.size());
    ASSERT_EQ(samples_receive_step(s.media_session, st, static_cast<int>(d.size())), 1);
    const RingIndexes at = s.device.cp_ring.indexes();
    const CaptureSlot slot = s.device.cp_ring.slot((ring_slot(at.write_index) + kRingSlots - 1) % kRingSlots);
    s.stored.emplace_back(slot.data, slot.data + slot.length);

    ASSERT_EQ(process_Isoch_in_requests(s.device_session,
                                        make_usb_request(endpoint_record(static_cast<uint32_t>(n + 1), kEpIsochIn, 1,
                                                                         kPcmBlockBytes, {}, kIsochPackets))),
              0);
    ASSERT_TRUE(capture_pacing_tick(s.media_session, pacing));
    if (s.events.cp_complete->try_acquire()) ++s.cp_completions;
    if (serve_cp_complete(s.device, link.writer())) ++s.in_replies;
  }
}

void interrupt_thread(Side& s) {
  InterruptEpState st;
  testing_support::RecordingWriter link;
  for (int i = 1; i <= kTicks; ++i) {
    // The UC client's heartbeat keeps the supervision quiet.
    s.device.hb_missed_ticks.store(0);
    ASSERT_EQ(
        process_interrupt_in_requests(s.device_session, link.writer(),
                                      make_usb_request(endpoint_record(static_cast<uint32_t>(i), kEpInterruptIn, 1,
                                                                       sizeof(PendingInterruptRequest{}.report)))),
        0);
    // A record for an endpoint the device does not have: the session's dispatch checks its
    // sequence and refuses it.
    process_dev_data(s.device_session, link.writer(),
                     endpoint_record(static_cast<uint32_t>(kTicks + i), kNoSuchEndpoint, 0, 0));
    interrupt_ep_tick(s.device_session, st);
    if (s.events.int_complete->try_acquire()) ++s.int_completions;
    s.int_replies += serve_int_complete(s.device, link.writer());
  }
}

// What a reset encoder makes of `n` copies of the session's block.
std::vector<Bytes> expected_frames(const Side& s, int n) {
  G722EncoderContext enc;
  enc.init_PCM_to_G722();
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) {
    Bytes f(kG722FrameBytes);
    enc.PCM_to_G722(s.block, f.data());
    out.push_back(f);
  }
  return out;
}

// What a reset decoder makes of the session's phone's datagrams.
std::vector<Bytes> expected_slots(const Side& s, int n) {
  G722DecoderContext dec;
  dec.init_G722_to_PCM();
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) {
    const Bytes d = phone_datagram(s.seed, i);
    int16_t pcm[kPcmBlockSamples];
    EXPECT_EQ(dec.G722_to_PCM(d.data() + kRtpHeaderBytes, pcm), kG722ToPcmBytes);
    out.emplace_back(reinterpret_cast<uint8_t*>(pcm), reinterpret_cast<uint8_t*>(pcm) + kPcmBlockBytes);
  }
  return out;
}

TEST(TwoSessions, ThreadsOfTwoSessionsShareNothing) {
  Side a(1);
  Side b(2);
  sides[0] = &a;
  sides[1] = &b;
  // The error lines are written, so that the dispatch's throttled lines run too.
  testing_support::LogCapture log(ZELTO_DBG_ERR);
  std::vector<std::thread> threads;
  for (Side* s : sides) {
    threads.emplace_back(render_thread, std::ref(*s));
    threads.emplace_back(receive_thread, std::ref(*s));
    threads.emplace_back(interrupt_thread, std::ref(*s));
  }
  for (std::thread& t : threads) t.join();

  for (const Side* s : sides) {
    SCOPED_TRACE(s->seed);
    // Speaker: every block went out in its own numbering, coded by its own encoder, and every
    // request was acknowledged in order, each on its own completion.
    ASSERT_EQ(s->sent.size(), static_cast<std::size_t>(kTicks));
    const std::vector<Bytes> frames = expected_frames(*s, kTicks);
    for (int i = 0; i < kTicks; ++i) {
      RtpHeader h;
      ASSERT_TRUE(decode_rtp_header(s->sent[i].data(), s->sent[i].size(), &h));
      ASSERT_EQ(h.sequence, static_cast<uint16_t>(kRtpFirstSequence + i)) << "packet " << i;
      ASSERT_EQ(Bytes(s->sent[i].begin() + kRtpHeaderBytes, s->sent[i].end()), frames[i]) << "packet " << i;
    }
    EXPECT_EQ(s->pb_completions, kTicks);
    ASSERT_EQ(s->acknowledged.size(), static_cast<std::size_t>(kTicks));
    for (int i = 0; i < kTicks; ++i) ASSERT_EQ(s->acknowledged[i], static_cast<uint32_t>(i + 1));
    // Microphone: each datagram decoded by its own decoder into its own ring, and every request
    // answered on its own completion.
    EXPECT_EQ(s->stored, expected_slots(*s, kTicks));
    EXPECT_EQ(s->cp_completions, kTicks);
    EXPECT_EQ(s->in_replies, kTicks);
    // Interrupt endpoint: each request handed over and answered on its own completion.
    EXPECT_EQ(s->int_completions, kTicks);
    EXPECT_EQ(s->int_replies, static_cast<std::size_t>(kTicks));
  }
  // Both sessions' dispatches reported their hosts' records.
  EXPECT_GE(log.count("Not valid endpoint req"), 2);
  sides[0] = sides[1] = nullptr;
}

}  // namespace
