#pragma once
// The transmit direction's SRTP session: made, used and freed by the render thread alone, so it
// needs no lock; others read what it holds only after that thread has ended.
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <array>
#include <cstdint>

#include "media/rtp/srtp_keys.h"

namespace zelto::media {

// A digest that tells a key and SSRC pair apart from another without keeping the key.
using SrtpTxFingerprint = std::array<unsigned char, EVP_MAX_MD_SIZE>;

class SrtpTxSide {
 public:
  SrtpTxSide() = default;
  SrtpTxSide(const SrtpTxSide&) = delete;
  SrtpTxSide& operator=(const SrtpTxSide&) = delete;

  // zelto_srtp_tx_init, rtp_to_srtp and zelto_srtp_tx_shutdown of the streams that own this side:
  // `ssrc` is their outgoing stream's, `keys` theirs; `new_stream` whether the packet's header began
  // a new stream (take_rtp_stream_start, already taken).
  int init(uint32_t ssrc);
  int protect(uint8_t* packet, int len, const SrtpKeys& keys, uint32_t ssrc, bool new_stream);
  void shutdown();

  bool session_present() const { return session_ != nullptr; }
  int last_status() const { return status_; }

 private:
  void renew_session(bool new_stream, const SrtpKeys& keys, uint32_t ssrc);

  srtp_t session_ = nullptr;
  int status_ = srtp_err_status_ok;
  srtp_policy_t policy_{};
  // A digest of the key and SSRC of the last session made: a session made again for the same
  // pair would start its packet index anew and repeat key stream already sent. It outlives the
  // render thread, as the stream's counters do.
  bool made_any_ = false;
  SrtpTxFingerprint made_{};
};

}  // namespace zelto::media
