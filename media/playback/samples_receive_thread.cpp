// The playback-mode receive thread: the phone's microphone audio arrives as G.722 in RTP (SRTP
// when the phone asked for it) on the media socket; each 80-byte frame becomes one 10 ms capture
// slot for the UC client.

#include "common/log.h"
#include "media/media_namespace.h"
#include "media/media_streams.h"
#include "media/playback/g722_glue.h"
#include "media/playback/playback_pro_audio.h"
#include "media/playback/playback_threads.h"
#include "media/playback/playback_ticks.h"
#include "media/rtp/srtp_session.h"
#include "platform/net/udp_datagram.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "softdev/soft_device.h"

namespace zelto::media {

namespace {

constexpr const char* kFn = "zelto_th_samples_receive";

void count_drop(ReceiveState& st) {
  if (++st.drops > kMicDropsBeforeLine) {
    st.drops = 0;
    if (st.drop_line.admit(ZELTO_DBG_WRN)) {
      log_msg(ZELTO_DBG_WRN, "Droping received Mic data Due to No ACK or No Key from DeskPhone%s\n",
              st.drop_line.note());
    }
  }
}

enum class Read { Datagram, Nothing, Stop };

// Waits for the next datagram or the stop request. A socket that was kicked delivers nothing any
// more: the thread then only waits for its stop.
Read read_datagram(const MediaSession& s, ReceiveState& st, platform::EventObject& stop, int* len) {
  platform::ControlSocket& media_socket = s.streams.media_socket;
  platform::ReadableFd readable(media_socket.native());
  platform::Waitable* waits[] = {&stop, &readable};
  if (media_socket.native() < 0 || platform::wait_any(waits, platform::kInfinite) != platform::kWaitObject0 + 1) {
    if (!stop.is_set()) platform::wait_one(stop, platform::kInfinite);
    return Read::Stop;
  }
  uint32_t src_be = 0;
  uint16_t src_port = 0;
  int err = 0;
  const long n = media_socket.recv_from(st.datagram, kMaxMediaDatagramBytes, &src_be, &src_port, &err);
  if (n < 0) {
    log_err(kFn, __LINE__, "recvfrom failed with error %d\n", err);
    if (media_socket.kicked()) {
      platform::wait_one(stop, platform::kInfinite);
      return Read::Stop;
    }
    return Read::Nothing;
  }
  if (!media_source_accepted(s.streams, st, src_be)) return Read::Nothing;
  *len = static_cast<int>(n);
  return Read::Datagram;
}

}  // namespace

// Media is taken from the phone alone (any port): nothing else may feed the UC client's
// microphone.
bool media_source_accepted(const MediaStreams& m, ReceiveState& st, uint32_t src_be) {
  if (src_be == m.media_phone_ip.load()) return true;
  if (st.stranger_line.admit(ZELTO_DBG_PACKET)) {
    log_msg(ZELTO_DBG_PACKET, "Mic datagram from another address ignored%s\n", st.stranger_line.note());
  }
  return false;
}

int samples_receive_step(const MediaSession& s, ReceiveState& st, int len) {
  MediaStreams& m = s.streams;
  if (s.state.mic_active.load() == 0 || m.mic_session_ok.load() == 0) {
    count_drop(st);
    return 0;
  }
  if (m.srtp_encryption.load() != 0) {
    if (m.ipp_srtp_key_received.load() == 0) {
      count_drop(st);
      return 0;
    }
    len = srtp_to_rtp(m, st.datagram, len);
    if (len < 0) return 0;
  }
  // Only the header's length is read from it: the phone is the only accepted source. A header
  // that claims more than the datagram holds leaves nothing to play.
  const int header = static_cast<int>(rtp_header_length(st.datagram, static_cast<std::size_t>(len)));
  if (header == 0 || len <= header) return 0;
  int stored = 0;
  const uint8_t* frame = st.datagram + header;
  for (int left = len - header; left >= kG722FrameBytes; left -= kG722FrameBytes) {
    if (st.decoder.G722_to_PCM(frame, st.pcm) == kG722ToPcmBytes) {
      s.device.cp_ring.cp_ring_write(reinterpret_cast<const uint8_t*>(st.pcm), kPcmBlockBytes, kMonoChannels);
      ++stored;
    }
    frame += kG722FrameBytes;
  }
  return stored;
}

void zelto_th_samples_receive(const MediaSession& s) {
  const platform::Event& gate = s.events.cp_start_stop;
  ReceiveState st;
  st.decoder.init_G722_to_PCM();
  s.device.cp_ring.keep_lead(kMicLeadBlocks);
  MediaStreams& m = s.streams;
  if (const int err = platform::bind_ipv4(m.media_socket.native(), m.pc_ip.load(), m.media_port.load()); err != 0) {
    log_err(kFn, __LINE__, "bind failed with error %u\n", static_cast<unsigned>(err));
    return;
  }
  log_msg(ZELTO_DBG_WRN, "Launched Samples receive thread ............. %u\n\n\n",
          static_cast<unsigned>(s.device.cp_samp_freq.load() / kHzPerKhz * kBlockBytesPerKhz));
  zelto_srtp_rx_init(m);
  {
    ProAudioScope pro_audio("Capture");
    if (!pro_audio.joined()) {
      log_err(kFn, __LINE__, "Unable to set priority: %d.\n", pro_audio.error());
    } else {
      log_msg(ZELTO_DBG_WRN, "*** Capture:AvSetMmThreadCharacteristics Success ****\n");
      const platform::Event& stop = platform::this_worker_stop_event();
      platform::Waitable* gate_waits[] = {stop.get(), gate.get()};
      for (;;) {
        if (platform::wait_any(gate_waits, platform::kInfinite) == platform::kWaitObject0) break;
        int len = 0;
        const Read r = read_datagram(s, st, *stop, &len);
        if (r == Read::Stop) break;
        if (r == Read::Datagram) samples_receive_step(s, st, len);
      }
    }
  }
  // The session asks this thread to stop only after the render thread has ended; the receive
  // session is released here, by the thread that used it.
  zelto_srtp_rx_shutdown(m);
}

}  // namespace zelto::media
