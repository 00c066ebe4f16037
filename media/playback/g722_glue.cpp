/*
 * Puts 16-bit PCM in front of the G.722 frame coder: each init resets its context, points the
 * state at the inline block and returns the codec's init status, and each frame call passes that
 * state on.
 */
#include "media/playback/g722_glue.h"

#include "common/log.h"
#include "media/media_namespace.h"

namespace zelto::media {

int G722EncoderContext::init_PCM_to_G722() {
  *this = G722EncoderContext{};
  frame_samples_ = kG722FrameSamples;
  state_size_ = G722_EncoderStateSize();
  state_ = &block_;
  init_status_ = G722_EncoderInit(state_, 0);
  return init_status_;
}

int G722EncoderContext::PCM_to_G722(const int16_t* pcm, uint8_t* out) {
  int status = g722_encode_frame(state_, pcm, out);
  if (status != kG722Ok) log_err("PCM_to_G722", __LINE__, "G722_EncodeFrame return status error: %d\n", status);
  // The byte count comes back even when the codec failed, which is only logged.
  return kPcmToG722Bytes;
}

int G722DecoderContext::init_G722_to_PCM() {
  *this = G722DecoderContext{};
  frame_samples_ = kG722FrameSamples;
  state_size_ = G722_DecoderStateSize();
  state_ = &block_;
  init_status_ = G722_DecoderInit(state_, 0);
  return init_status_;
}

int G722DecoderContext::G722_to_PCM(const uint8_t* code, int16_t* pcm) {
  int status = g722_decode_frame(state_, code, pcm);
  if (status != kG722Ok) {
    log_raw("G722_DecodeFrame return status error: %d\n", status);
    return kG722ToPcmFailed;
  }
  return kG722ToPcmBytes;
}

}  // namespace zelto::media
