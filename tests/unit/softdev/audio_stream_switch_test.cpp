/*
 * Drives the emulated audio device through SET_INTERFACE requests and checks what each switch
 * leaves behind. A table of cases sets the playback mode setting, the device state and whether
 * both gates start open, then runs one request through the fixture's run(). It compares the stream
 * flags, media session fields, gates, stored alternate, generated key, log lines and sent XML
 * documents with the expected row. Later tests store isochronous OUT blocks or capture data, stop
 * the stream, and check that stale audio is dropped while every pending request is still answered
 * in host order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "softdev/soft_device.h"
#include "tests/support/installed_device_session.h"
#include "tests/unit/softdev/audio_class_requests_fixture.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;
using namespace zelto::link;

namespace {

using namespace audio_class_testing;

// ---------------------------------------------------------------------------------------------
// Streams

struct StreamCase {
  // Passed to SCOPED_TRACE so that a failing row names itself.
  const char* name;
  // Copied into PLAYBACK_MODE_EN; rows use 1, or 0 for the cases whose names say re-route.
  uint32_t playback_mode;
  // Stored into Soft_device_state before the request; rows use ENUMERATING, ENUMERATING_COMPLETED
  // and PAIRED.
  int32_t state;
  // Interface number of the request (1 in the speaker rows, 2 in the microphone rows); it also
  // indexes interface_alternate when the result is checked.
  uint8_t interface;
  // Requested alternate setting: 1 starts a stream, 0 stops it, and 2 is expected to change no
  // flag.
  uint8_t alternate;
  // When true, both pb_gate_ and cp_gate_ are set before the request; otherwise both are reset.
  bool gates_open_before;
  // Expected afterwards.
  int spk, mic, first_render, new_stream, pb_ok, mic_ok, ipp_key_received;
  // UD expects the drift to stay at its preset value, while microphone starts expect it cleared to
  // 0.
  int64_t cp_drift;
  // UE expects the preset count; speaker stops expect it reset to 0.
  int32_t empty_count;
  bool pb_gate_open, cp_gate_open;
  // XML request kinds in send order; each sent document must equal build_xml_request for its kind.
  std::vector<int> xml_kinds;
  // True when the request must produce a new SRTP key; checked through key_untouched().
  bool key_made;
  // For alternate 2 the rows expect 0 after the reset, so that alternate is never stored.
  uint8_t alternate_after;
  // Substrings that must each appear at least once in the captured log.
  std::vector<const char*> log_lines;
};

// Short aliases keep each table row on one line; they stand for the fixture's values of fields
// that the request must leave untouched.
constexpr int U = kUntouched;
constexpr int64_t UD = kUntouchedDrift;
constexpr int32_t UE = kUntouchedEmptyCount;

// clang-format off
const StreamCase kStreamCases[] = {
    {"speaker start, playback, state 4: flags only", 1, ENUMERATING, 1, 1, false,
     1, U, 1, 1, U, U, U, UD, UE, false, false, {}, false, 1, {"Spk Active", "Spk Active --> 101", "Spk Active --> first_render_pk 1"}},
    {"speaker start, playback, state 8: key, then PBstart", 1, PAIRED, 1, 1, false,
     1, U, 1, 1, U, U, U, UD, UE, false, false, {XML_REQ_PC_APP_SRTP_KEY, XML_REQ_PB_START}, true, 1, {"Spk Active"}},
    {"speaker start, playback, state 5", 1, ENUMERATING_COMPLETED, 1, 1, false,
     1, U, 1, 1, U, U, U, UD, UE, false, false, {XML_REQ_PC_APP_SRTP_KEY, XML_REQ_PB_START}, true, 1, {}},
    {"speaker start, re-route: render gate opens at once", 0, PAIRED, 1, 1, false,
     1, U, U, U, U, U, U, UD, UE, true, false, {}, false, 1, {"Spk Active"}},
    {"speaker stop, playback, state 8", 1, PAIRED, 1, 0, true,
     0, U, U, U, 0, U, U, UD, 0, false, true, {XML_REQ_PB_STOP}, false, 0,
     {"Spk Idle", "Spk Idle  --> 101", "Spk Idle  Error log Conuter --> 7"}},
    {"speaker stop, playback, state 4", 1, ENUMERATING, 1, 0, true,
     0, U, U, U, 0, U, U, UD, 0, false, true, {}, false, 0, {"Spk Idle"}},
    {"speaker stop, re-route", 0, PAIRED, 1, 0, true,
     0, U, U, U, 0, U, U, UD, 0, false, true, {}, false, 0, {"Spk Idle"}},
    {"speaker alternate 2 changes nothing", 1, PAIRED, 1, 2, false,
     U, U, U, U, U, U, U, UD, UE, false, false, {}, false, 0, {"SET_INTERFACE AUDIO_OUT "}},
    {"microphone start, playback, state 8", 1, PAIRED, 2, 1, false,
     U, 1, U, U, U, U, U, 0, UE, false, true, {XML_REQ_MIC_START}, false, 1, {"Mic Active", "SET_INTERFACE AUDIO_IN "}},
    {"microphone start, playback, state 4", 1, ENUMERATING, 2, 1, false,
     U, 1, U, U, U, U, U, 0, UE, false, true, {}, false, 1, {"Mic Active"}},
    {"microphone start, re-route", 0, PAIRED, 2, 1, false,
     U, 1, U, U, U, U, U, 0, UE, false, true, {}, false, 1, {"Mic Active"}},
    {"microphone stop, playback, state 8", 1, PAIRED, 2, 0, true,
     U, 0, U, U, U, 0, 0, UD, UE, true, false, {XML_REQ_MIC_STOP}, false, 0, {"Mic Idle"}},
    {"microphone stop, re-route: the phone's key flag stays", 0, PAIRED, 2, 0, true,
     U, 0, U, U, U, 0, U, UD, UE, true, false, {}, false, 0, {"Mic Idle"}},
    {"microphone alternate 2 changes nothing", 1, PAIRED, 2, 2, true,
     U, U, U, U, U, U, U, UD, UE, true, true, {}, false, 0, {"SET_INTERFACE AUDIO_IN "}},
};
// clang-format on

TEST_F(AudioClassRequestsTest, SetInterfaceMovesFlagsGatesAndThePhoneByModeAndState) {
  // All cases share one fixture, so each iteration resets every input it depends on before sending
  // its request.
  for (const auto& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    settings_->PLAYBACK_MODE_EN = c.playback_mode;
    soft_device().Soft_device_state.store(c.state);
    // Clears the alternates stored by the previous case, which the alternate_after check would
    // otherwise see.
    plug_.state.reset_interface_alternates();
    preset_stream_state();
    // The braced list holds the two gate pointers, so one statement opens or closes both.
    for (auto& gate : {pb_gate_, cp_gate_}) c.gates_open_before ? gate->set() : gate->reset();
    writer_.clear();
    // A fixed starting sequence number keeps each case's requests independent of the cases run
    // before it.
    seqnum_ = 100;
    LogCapture log(ZELTO_DBG_VDBG);

    // The handler must report the request as handled (1) in every case, including the alternate-2
    // rows.
    ASSERT_EQ(run(set_interface(c.interface, c.alternate)), 1);

    // SET_INTERFACE carries no data, so exactly one header-sized reply with status 0 is expected.
    ASSERT_EQ(writer_.records().size(), 1u);
    EXPECT_EQ(writer_.records()[0].size(), kUsbipHeaderBytes);
    EXPECT_EQ(writer_.header(0).status, 0u);
    EXPECT_EQ(plug_.state.spk_active.load(), c.spk);
    EXPECT_EQ(plug_.state.mic_active.load(), c.mic);
    EXPECT_EQ(plug_.state.first_render_pk.load(), c.first_render);
    EXPECT_EQ(media_->rtp_new_stream.load(), c.new_stream);
    EXPECT_EQ(media_->pb_session_ok.load(), c.pb_ok);
    EXPECT_EQ(media_->mic_session_ok.load(), c.mic_ok);
    EXPECT_EQ(media_->ipp_srtp_key_received.load(), c.ipp_key_received);
    EXPECT_EQ(media_->cp_timer_drift_us.load(), c.cp_drift);
    EXPECT_EQ(soft_device().pb_rb_empty_log_count.load(), c.empty_count);
    EXPECT_EQ(pb_gate_->is_set(), c.pb_gate_open);
    EXPECT_EQ(cp_gate_->is_set(), c.cp_gate_open);
    EXPECT_EQ(plug_.state.interface_alternate[c.interface].load(), c.alternate_after);
    // key_untouched() is true when no key was made, so it must be the negation of key_made.
    EXPECT_EQ(key_untouched(), !c.key_made);
    // EXPECT_GE tolerates repeated lines, and the streamed text names the missing line.
    for (const char* line : c.log_lines) EXPECT_GE(log.count(line), 1) << line;

    const auto docs = sent_documents();
    // An ASSERT, so the indexed loop below cannot read past either vector.
    ASSERT_EQ(docs.size(), c.xml_kinds.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      XmlRequestValues values;
      std::string key_text;
      // The key text cannot be written into the table ahead of time, so it is cut from between the
      // tags and fed into the expected document.
      if (c.xml_kinds[i] == XML_REQ_PC_APP_SRTP_KEY) {
        const std::string open = "<PcAppSrtpKey>", close = "</PcAppSrtpKey>";
        const auto from = docs[i].find(open), to = docs[i].find(close);
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        // The text starts just after the opening tag, and its length runs up to the closing tag;
        // e.g. an opening tag found at 10 with 14 characters gives text from 24 to the closing
        // tag's position.
        key_text = docs[i].substr(from + open.size(), to - from - open.size());
        EXPECT_EQ(key_text.size(), kSrtpKeyTextChars);
        // The text carries exactly the key the outgoing stream will use.
        uint8_t octets[kSrtpKeyOctets] = {};
        // Decoding must give exactly kSrtpKeyOctets bytes, so the text holds neither more nor less
        // than the key.
        ASSERT_EQ(base64_decode_bytes(key_text.data(), key_text.size(), octets, sizeof octets),
                  static_cast<long>(kSrtpKeyOctets));
        const PcAppSrtpKey key = pc_app_srtp_key();
        EXPECT_EQ(std::memcmp(octets, key.data(), kSrtpKeyOctets), 0);
        // The key object holds one byte past its octets, and that byte must be zero.
        EXPECT_EQ(key[kSrtpKeyOctets], 0);
        values.text = key_text;
      }
      // Other kinds use empty values; a key document also carries the extracted text, and the
      // whole document must match.
      EXPECT_EQ(docs[i], build_xml_request(c.xml_kinds[i], true, values)) << "document " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A stopped stream leaves no audio behind for the next one.

// An isochronous OUT request of one 10 ms block at 16 kHz, every byte `fill`.
constexpr uint32_t kBlockBytes = 320;
// Packet count written into each record; the acknowledgements must repeat it.
constexpr uint32_t kIsochPackets = 10;
// Wraps `fill` bytes into an endpoint record with the given seqnum and hands it to the OUT
// handler, which puts the block in the playback ring that the test later reads.
void store_speaker_block(const DeviceSession& plug, uint32_t seqnum, uint8_t fill) {
  process_Isoch_out_requests(plug, make_usb_request(testing_support::endpoint_record(
                                       seqnum, kEpIsochOut, 0, kBlockBytes, Bytes(kBlockBytes, fill), kIsochPackets)));
}

TEST_F(AudioClassRequestsTest, SpeakerStopDropsUnplayedAudioButAnswersEveryRequest) {
  // Both modes must drop unplayed audio and answer every pending request.
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode == 1 ? "playback mode" : "re-route mode");
    settings_->PLAYBACK_MODE_EN = mode;
    soft_device().Soft_device_state.store(PAIRED);
    // Empties the rings so that the previous mode's iteration leaves no block behind.
    reset_audio_rings(soft_device());
    ASSERT_EQ(run(set_interface(1, 1)), 1);
    // Four blocks of the stream: the render side has played the first, whose acknowledgement
    // still waits for the link loop; three are stored unplayed.
    for (uint32_t i = 0; i < 4; ++i) store_speaker_block(plug_, 11 + i, static_cast<uint8_t>(0x11 + i));
    // This empty read consumes the first stored block, as the comment above describes, and must
    // return 0.
    ASSERT_EQ(soft_device().pb_ring.pb_ring_read(nullptr, 0, kPbReadMono), 0);
    // Clears earlier replies so that only the replies caused by the stop are counted.
    writer_.clear();

    ASSERT_EQ(run(set_interface(1, 0)), 1);

    // Every request of the stopped stream is answered, in the order the host sent them, and the
    // stop itself last.
    ASSERT_EQ(writer_.records().size(), 5u);
    // Requests 11 to 14 are acknowledged in that order, each with its own seqnum, endpoint and
    // packet count.
    for (uint32_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(writer_.records()[i].size(), kIsochOutAckBytes);
      EXPECT_EQ(writer_.header(i).seqnum, 11 + i);
      EXPECT_EQ(writer_.header(i).ep, kEpIsochOut);
      EXPECT_EQ(writer_.header(i).number_of_packets, kIsochPackets);
      EXPECT_EQ(writer_.header(i).status, 0);
    }
    // The fifth record is the stop's own header-only reply, carrying the fixture's current
    // sequence number.
    EXPECT_EQ(writer_.header(4).seqnum, seqnum_);
    EXPECT_EQ(writer_.records()[4].size(), kUsbipHeaderBytes);

    // Nothing is left to play, nor to acknowledge a second time.
    uint8_t period[kBlockBytes];
    // -1 shows an empty ring, and the empty notice list shows that no acknowledgement is queued a
    // second time.
    EXPECT_EQ(soft_device().pb_ring.pb_ring_read(period, sizeof period, kPbReadMono), -1);
    EXPECT_TRUE(soft_device().pb_ring.consumed_notices().empty());

    // The next stream's first period plays the next stream's first block.
    ASSERT_EQ(run(set_interface(1, 1)), 1);
    store_speaker_block(plug_, 20, 0x20);
    ASSERT_GE(soft_device().pb_ring.pb_ring_read(period, sizeof period, kPbReadMono), 0);
    EXPECT_EQ(Bytes(std::begin(period), std::end(period)), Bytes(kBlockBytes, 0x20));
    sent_documents();
  }
}

// With nothing stored, the stop produces no acknowledgements, only its own reply.
TEST_F(AudioClassRequestsTest, SpeakerStopWithNothingStoredWritesOnlyItsOwnReply) {
  ASSERT_EQ(run(set_interface(1, 1)), 1);
  writer_.clear();
  ASSERT_EQ(run(set_interface(1, 0)), 1);
  ASSERT_EQ(writer_.records().size(), 1u);
  EXPECT_EQ(writer_.header(0).seqnum, seqnum_);
}

// Two stale capture blocks are written while the microphone runs. The stop must drop them, so the
// first read after the restart returns the fresh block in full.
TEST_F(AudioClassRequestsTest, MicrophoneStopDropsCaptureAudioNotYetDelivered) {
  constexpr uint16_t kMono = 1;
  const Bytes stale(kBlockBytes, 0x31), fresh(kBlockBytes, 0x41);
  ASSERT_EQ(run(set_interface(2, 1)), 1);
  soft_device().cp_ring.cp_ring_write(stale.data(), stale.size(), kMono);
  soft_device().cp_ring.cp_ring_write(stale.data(), stale.size(), kMono);
  ASSERT_EQ(run(set_interface(2, 0)), 1);
  ASSERT_EQ(run(set_interface(2, 1)), 1);
  soft_device().cp_ring.cp_ring_write(fresh.data(), fresh.size(), kMono);
  Bytes delivered(kBlockBytes);
  EXPECT_EQ(soft_device().cp_ring.cp_ring_read(delivered.data(), delivered.size()), kBlockBytes);
  EXPECT_EQ(delivered, fresh);
}

}  // namespace
