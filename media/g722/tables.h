#pragma once
// Constants and tables of ITU-T G.722 at 64 kbit/s (mode 1). The values are the standard's; the
// quantiser levels and inverse quantisers are held multiplied by 8 so that one shift by 15 scales
// them by the step size `det`.
#include <array>
#include <cstddef>
#include <cstdint>

namespace zelto::media {

// Frame and block sizes.
constexpr int kG722FrameSamples = 160;  // 10 ms at 16 kHz
constexpr int kG722FrameBytes = 80;     // one code byte per sample pair
constexpr int kG722EncoderStateBytes = 140;
constexpr int kG722DecoderStateBytes = 152;

// Mode 1 (64 kbit/s) and the code mask that keeps all eight bits of its code byte.
constexpr uint8_t kG722Mode64k = 1;
constexpr uint8_t kG722CodeMask64k = 0xFF;

// Code byte layout: I_H in bits 7-6, I_L in bits 5-0.
constexpr int kG722HighCodeShift = 6;
constexpr uint8_t kG722LowCodeMask = 0x3F;

// Filter lengths.
constexpr int kG722ZeroTaps = 6;
constexpr int kG722LowLevels = 29;  // decision levels of the lower band's quantiser
constexpr int kG722QmfTaps = 24;

// Fixed-point arithmetic of the sub-band coder.
constexpr int kG722ProductShift = 14;  // predictor products
constexpr int kG722StepShift = 15;     // level × det
constexpr int kG722TxQmfShift = 14;    // transmit QMF sums
constexpr int kG722RxQmfShift = 11;    // receive QMF sums
constexpr int32_t kG722MagnitudeMax = 32767;
constexpr int32_t kG722SubBandMin = -16384;  // range of a sub-band signal
constexpr int32_t kG722SubBandMax = 16383;
constexpr int32_t kG722PcmMin = -32768;
constexpr int32_t kG722PcmMax = 32767;

// Predictor adaptation: leak factors (multiply, then shift) and gains.
constexpr int32_t kG722ZeroLeakMul = 255, kG722ZeroLeakShift = 8, kG722ZeroGain = 128;
constexpr int32_t kG722Pole2LeakMul = 127, kG722Pole2LeakShift = 7, kG722Pole2Gain = 128;
constexpr int32_t kG722Pole2CrossShift = 5, kG722Pole2CrossMin = -256, kG722Pole2CrossMax = 255;
constexpr int32_t kG722Pole2Limit = 12288;
constexpr int32_t kG722Pole1LeakMul = 255, kG722Pole1LeakShift = 8, kG722Pole1Gain = 192;
constexpr int32_t kG722Pole1Bound = 15360;  // |a1| <= this - a2
constexpr int32_t kG722NbLeakMul = 127, kG722NbLeakShift = 7;
constexpr int kG722ScaleIndexShift = 6;  // nb >> 6 indexes the scale-factor table

// QMF coefficients h0..h23 (symmetric). Visible here so that the filters multiply by constants.
inline constexpr std::array<int16_t, kG722QmfTaps> kG722Qmf = {3,    -11,  -11,  53,   12,   -156, 32,   362,
                                                               -210, -805, 951,  3876, 3876, 951,  -805, -210,
                                                               362,  32,   -156, 12,   53,   -11,  -11,  3};

// Scale factor by table index: (nb >> 6) + the band's offset.
constexpr std::size_t kG722ScaleEntries = 353;
extern const std::array<int16_t, kG722ScaleEntries> kG722Scale;

// Everything that makes the one per-band routine a lower or a higher sub-band.
struct G722BandTable {
  const int16_t* levels;  // decision levels ×8, ascending
  int level_count;
  const uint8_t* code_negative;  // code by quantiser index (1..level_count+1) for e < 0
  const uint8_t* code_positive;  // the same for e >= 0
  int entry_shift;               // inverse-quantiser entry = code >> entry_shift
  const int16_t* inverse;        // dq before scaling, by entry
  const int16_t* log_increment;  // nb increment, by entry
  int16_t nb_limit;
  int16_t scale_offset;  // into kG722Scale
};

extern const G722BandTable kG722LowBand;
extern const G722BandTable kG722HighBand;

// The decoder state refers to its mode's lower-band tables through these handles.
enum class G722ValuesRef : uint32_t {
  kLowOutput6 = 0,  // 6-bit output inverse quantiser, by entry of its code map
  kLowAdapt4 = 1,   // 4-bit inverse quantiser, by I_L >> 2
};
enum class G722CodeMapRef : uint32_t {
  kLowOutput6 = 0,  // I_L → entry of kLowOutput6
};
const int16_t* g722_values(G722ValuesRef ref);
const uint8_t* g722_code_map(G722CodeMapRef ref);

}  // namespace zelto::media
