// The playback-mode render thread: every 10 ms one block of the UC client's speaker audio from
// the playback ring goes to the phone as one G.722 RTP packet, and the link thread is told that
// the block was consumed, so that this thread's clock paces the UC client's playback.
#include <algorithm>
#include <cerrno>

#include "common/log.h"
#include "media/media_namespace.h"
#include "media/media_streams.h"
#include "media/playback/g722_glue.h"
#include "media/playback/pacing_timer.h"
#include "media/playback/playback_pro_audio.h"
#include "media/playback/playback_threads.h"
#include "media/playback/playback_ticks.h"
#include "media/rtp/srtp_session.h"
#include "platform/net/udp_datagram.h"
#include "platform/os/event.h"
#include "platform/os/timer.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/soft_device.h"

namespace zelto::media {

namespace {

constexpr const char* kFn = "zelto_audio_render_playback";
constexpr int kRenderExitMark = 367;
constexpr PacedThreadLines kLines = {kFn, "", false};

}  // namespace

long send_to_phone_media(MediaStreams& m, const uint8_t* packet, std::size_t len, int* err) {
  return platform::send_datagram_to(m.media_socket.native(), packet, len, m.media_phone_ip.load(), m.media_port.load(),
                                    err);
}

RenderTickState::RenderTickState(std::size_t bytes)
    : block(std::max(bytes, kPcmBlockBytes) / sizeof(int16_t)), block_bytes(bytes) {}

void render_tick(const MediaSession& s, RenderTickState& st) {
  SoftDevice& sd = s.device;
  auto* block = reinterpret_cast<uint8_t*>(st.block.data());
  RingIndexes left;
  const int slot = sd.pb_ring.pb_ring_read(block, st.block_bytes, kPbReadMono, left);
  if (slot < 0 && ++st.empty_reads > kEmptyReadsBeforeLine) {
    st.empty_reads = 0;
    log_msg(ZELTO_DBG_WRN, "PB RB Empty read_index %d,PB WP= %d RP= %d\n", slot, left.write_index, left.read_index);
  }

  MediaStreams& m = s.streams;
  if (m.pb_session_ok.load() != 0) {
    st.encoder.PCM_to_G722(st.block.data(), st.packet);
    int len = build_rtp_header(m, st.packet, kG722FrameBytes);
    if (m.srtp_encryption.load() != 0) {
      len = rtp_to_srtp(m, st.packet, len);
    } else {
      take_rtp_stream_start(m);
    }
    // A pause that arrived while the packet was made still holds it back.
    if (m.pb_session_ok.load() != 0 && len != 0) {
      int err = 0;
      const long sent = st.send(m, st.packet, static_cast<std::size_t>(len), &err);
      log_msg(ZELTO_DBG_PACKET, "Sendto Ret = %ld Bytes\n", sent);
      if (sent < 0) log_err(kFn, __LINE__, "Playback Sendto failed %d\n", err);
    }
  } else if (st.drops > kDropsBeforeLine) {
    log_msg(ZELTO_DBG_WRN, "Droping the pkt due to either Pause req from DeskPhone or No Ack\n");
    st.drops = 0;
  } else {
    ++st.drops;
  }

  // The slot counts as consumed also when nothing was sent.
  s.events.pb_complete->set();
}

void zelto_audio_render_playback(const MediaSession& s) {
  log_msg(ZELTO_DBG_INFO, "zelto_audio_render_playback starting ...\n");

  log_msg(ZELTO_DBG_WRN, "$$$ Successfully launched Zelto Audio Playback thread $$$\n");

  const auto block_bytes = static_cast<uint16_t>(s.device.pb_samp_freq.load() / kHzPerKhz * kBlockBytesPerKhz);
  RenderTickState st(block_bytes);
  st.encoder.init_PCM_to_G722();
  log_msg(ZELTO_DBG_WRN, "Playback Render Thread is Running ............. %d\n\n\n", block_bytes);

  if (zelto_srtp_tx_init(s.streams) < 0) return;
  ProAudioScope pro_audio("Render");
  if (!pro_audio.joined()) {
    log_err(kFn, __LINE__, "Unable to set thread characteristics: %d.\n", pro_audio.error());
    zelto_srtp_tx_shutdown(s.streams);
    return;
  }
  log_msg(ZELTO_DBG_WRN, "*** Render:AvSetMmThreadCharacteristics Success ****\n");
  // The real-time policy carries the priority too; Linux timers need no resolution request.
  log_msg(ZELTO_DBG_WRN, "*** AvSetMmThreadPriority Success ****\n");

  s.events.pb_ready->set();

  const bool win7 = s.run.program.is_win7.load() != 0;
  RealPacingCounter counter;
  PacingTimer pacing(s.streams.pb_timer_drift_us, win7, counter);
  const std::unique_ptr<platform::WaitableTimer> timer = create_pacing_timer(kLines, win7);
  if (!timer) {
    zelto_srtp_tx_shutdown(s.streams);
    return;
  }
  run_pacing_cycles(kLines, *s.events.pb_start_stop, pacing, *timer, [&] {
    render_tick(s, st);
    pacing.drift_step();
  });

  log_msg(ZELTO_DBG_WRN, "Render playback thread received shutdown event\n");
  log_msg(ZELTO_DBG_WRN, "%d: render playback thread Exit ............. \n", kRenderExitMark);
  zelto_srtp_tx_shutdown(s.streams);
}

}  // namespace zelto::media
