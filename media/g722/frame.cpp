#include "media/g722/decoder.h"
#include "media/g722/encoder.h"
#include "media/g722/g722.h"
#include "media/g722/sample_convert.h"

int G722_EncoderStateSize() { return kG722EncoderStateBytes; }
int G722_DecoderStateSize() { return kG722DecoderStateBytes; }

int G722_EncodeFrame(G722EncoderState* state, const float* in, uint8_t* out) {
  if (state == nullptr) return kG722NoEncoderState;
  if (in == nullptr || out == nullptr) return kG722NoBuffer;
  int16_t pcm[kG722FrameSamples];
  for (int i = 0; i < kG722FrameSamples; ++i) pcm[i] = g722_float_to_pcm(in[i]);
  for (int n = 0; n < kG722FrameBytes; ++n) out[n] = g722_encode_pair(*state, pcm[2 * n], pcm[2 * n + 1]);
  return kG722Ok;
}

int G722_DecodeFrame(G722DecoderState* state, const uint8_t* in, float* out) {
  if (state == nullptr) return kG722NoDecoderState;
  if (in == nullptr || out == nullptr) return kG722NoBuffer;
  for (int n = 0; n < kG722FrameBytes; ++n) {
    int16_t pair[2];
    g722_decode_pair(*state, in[n], pair);
    out[2 * n] = static_cast<float>(pair[0]);
    out[2 * n + 1] = static_cast<float>(pair[1]);
  }
  return kG722Ok;
}
