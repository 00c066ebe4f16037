#pragma once
// 16-bit PCM in front of the G.722 frame operations: an encoder context for each playback render
// thread and a decoder context for each playback receive thread, each used by its thread alone,
// so that two calls never share a coder's state.
//
// A context holds its state block inline, so taking one cannot fail; a context that was never
// initialised has none and reports the codec's "no state block" status on every frame.
#include <cstdint>

#include "media/g722/g722.h"

namespace zelto::media {

// Results of the glue.
constexpr int kPcmToG722Bytes = kG722FrameBytes;                                        // always
constexpr int kG722ToPcmBytes = static_cast<int>(kG722FrameSamples * sizeof(int16_t));  // on success
constexpr int kG722ToPcmFailed = 1;

class G722EncoderContext {
 public:
  // Fresh state (mode 1); the G722_EncoderInit status.
  int init_PCM_to_G722();
  // Codes 160 samples into 80 bytes; a codec error is logged and leaves `out` as it was.
  int PCM_to_G722(const int16_t* pcm, uint8_t* out);

 private:
  int frame_samples_ = 0;
  int state_size_ = 0;
  int init_status_ = kG722NoEncoderState;
  G722EncoderState* state_ = nullptr;
  G722EncoderState block_{};
};

class G722DecoderContext {
 public:
  // Fresh state; the G722_DecoderInit status.
  int init_G722_to_PCM();
  // Decodes 80 bytes into 160 samples: kG722ToPcmBytes, or kG722ToPcmFailed with nothing written.
  int G722_to_PCM(const uint8_t* code, int16_t* pcm);

 private:
  int frame_samples_ = 0;
  int state_size_ = 0;
  int init_status_ = kG722NoDecoderState;
  G722DecoderState* state_ = nullptr;
  G722DecoderState block_{};
};

}  // namespace zelto::media
