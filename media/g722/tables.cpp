/*
 * Builds the constant tables of both sub-bands and the scale-factor table at compile time, from
 * the standard's values multiplied by kLevelScale. They are exposed through the two G722BandTable
 * blocks and the handle lookups g722_values and g722_code_map. The lower band's 4-bit tables are
 * indexed by the 6-bit code shifted right by two. Its 6-bit output values are reached through a
 * code-to-entry map.
 */
#include "media/g722/tables.h"

namespace zelto::media {

namespace {

// The standard's tables are given at their own scale; the coder holds levels and inverse
// quantisers multiplied by this.
constexpr int kLevelScale = 8;

// --- Lower sub-band -------------------------------------------------------------------------

constexpr int kLowLevelCount = kG722LowLevels;
// Example: 6-bit code 61, the positive code of index 1, shifts to 4-bit code 15, which kLow4Level
// reads as level 0.
constexpr int kLow4EntryShift = 2;                  // the 4-bit code is the 6-bit code's top four bits
constexpr int kLowIndexCount = kLowLevelCount + 2;  // index 0 unused, 1..30
constexpr std::array<int16_t, kLowLevelCount> kLowLevelsRaw = {
    35,  72,  110, 150,  190,  233,  276,  323,  370,  422,  473,  530,  587,  650, 714,
    786, 858, 940, 1023, 1121, 1219, 1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919};

// Codes for negative and positive quantiser indexes (ILN, ILP).
constexpr uint8_t kLowCodeNegative[kLowIndexCount] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                                                      18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4};
constexpr uint8_t kLowCodePositive[kLowIndexCount] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                                                      46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32};

// The 4-bit code (I_L >> 2) read as a magnitude level 0..7 (RIL4) and a sign: codes 0-7 are
// negative, 8-15 positive.
constexpr int kLow4Codes = 16;
constexpr int kLow4NegativeBelow = 8;
// Codes 0 and 15 both read as level 0, so either sign can carry a zero magnitude; codes 1 and 8
// are the largest, level 7.
constexpr uint8_t kLow4Level[kLow4Codes] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr int16_t kLow4Magnitude[8] = {0, 150, 323, 530, 786, 1121, 1612, 2557};    // QQ4
constexpr int16_t kLowLogIncrement[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};  // WL

// 6-bit output inverse quantiser: magnitudes by level 1..30 (QQ6).
constexpr int kLow6Levels = 30;
constexpr int16_t kLow6Magnitude[kLow6Levels + 1] = {0,    17,   54,   91,   130,  170,  211,  254,  300, 347,  396,
                                                     447,  501,  558,  618,  682,  750,  822,  899,  982, 1072, 1170,
                                                     1279, 1399, 1535, 1689, 1873, 2088, 2376, 2738, 3101};
// Entries run over the signed levels -30..30.
constexpr int kLow6Entries = 2 * kLow6Levels + 1;
constexpr int kLow6Codes = 64;

constexpr int16_t kLowNbLimit = 18432;
constexpr int16_t kLowScaleOffset = 64;

// Scaling keeps every level inside int16: the largest, 2919 × 8 = 23352, stays below 32767.
constexpr auto scaled_levels() {
  std::array<int16_t, kLowLevelCount> out{};
  for (int i = 0; i < kLowLevelCount; ++i) out[i] = static_cast<int16_t>(kLowLevelsRaw[i] * kLevelScale);
  return out;
}

// Example: code 1 is level 7 and negative, so its entry is -(2557 × 8) = -20456; codes 0 and 15
// both give 0.
constexpr auto low4_inverse() {
  std::array<int16_t, kLow4Codes> out{};
  for (int c = 0; c < kLow4Codes; ++c) {
    int v = kLow4Magnitude[kLow4Level[c]] * kLevelScale;
    out[c] = static_cast<int16_t>(c < kLow4NegativeBelow ? -v : v);
  }
  return out;
}

// Same level lookup with the sign dropped: codes 1 and 8 both get 3042, codes 0 and 15 get -60.
constexpr auto low4_increment() {
  std::array<int16_t, kLow4Codes> out{};
  for (int c = 0; c < kLow4Codes; ++c) out[c] = kLowLogIncrement[kLow4Level[c]];
  return out;
}

// Entry level + 30 holds the signed value: entry 0 is -(3101 × 8) = -24808, entry 30 is 0 and
// entry 60 is 24808.
constexpr auto low6_values() {
  std::array<int16_t, kLow6Entries> out{};
  for (int level = -kLow6Levels; level <= kLow6Levels; ++level) {
    int v = kLow6Magnitude[level < 0 ? -level : level] * kLevelScale;
    out[level + kLow6Levels] = static_cast<int16_t>(level < 0 ? -v : v);
  }
  return out;
}

// Inverts ILN/ILP. The four codes no encoder sends (0-3) decode as the smallest negative level,
// as the standard's decoder reads them.
constexpr auto low6_code_map() {
  std::array<uint8_t, kLow6Codes> out{};
  // Filling every entry first leaves codes 0-3 at this default; the loop then overwrites the other
  // 60, e.g. code 63 (index 1 negative) → entry 29, code 61 (index 1 positive) → entry 31, code 4
  // (index 30 negative) → entry 0.
  for (auto& e : out) e = static_cast<uint8_t>(kLow6Levels - 1);
  for (int level = 1; level <= kLow6Levels; ++level) {
    out[kLowCodeNegative[level]] = static_cast<uint8_t>(kLow6Levels - level);
    out[kLowCodePositive[level]] = static_cast<uint8_t>(kLow6Levels + level);
  }
  return out;
}

constexpr auto kLowLevels = scaled_levels();
constexpr auto kLowInverse4 = low4_inverse();
constexpr auto kLowIncrement4 = low4_increment();
constexpr auto kLowOutput6 = low6_values();
constexpr auto kLowOutput6Map = low6_code_map();

// --- Higher sub-band ------------------------------------------------------------------------

constexpr int kHighLevelCount = 1;
constexpr int16_t kHighLevels[kHighLevelCount] = {564 * kLevelScale};
// Index 1 (magnitude below the single level) selects code 1 or 3, inverse entries ±202 × 8; index
// 2 selects code 0 or 2, ±926 × 8.
constexpr uint8_t kHighCodeNegative[3] = {0, 1, 0};  // IHN
constexpr uint8_t kHighCodePositive[3] = {0, 3, 2};  // IHP
constexpr int16_t kHighInverse[4] = {-926 * kLevelScale, -202 * kLevelScale, 926 * kLevelScale, 202 * kLevelScale};
// Indexed by the 2-bit code directly: codes 0 and 2, the larger magnitudes, get 798, and codes 1
// and 3 get -214.
constexpr int16_t kHighIncrement[4] = {798, -214, 798, -214};
constexpr int16_t kHighNbLimit = 22528;
constexpr int16_t kHighScaleOffset = 0;

// --- Scale factor ---------------------------------------------------------------------------

// ILB: 2048 × 2^(i/32), rounded.
constexpr int kIlbEntries = 32;
constexpr int16_t kIlb[kIlbEntries] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                                       2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                                       3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};
constexpr int kIlbTopShift = 10;
constexpr int kDetScale = 4;

// Entry k is kIlb[k mod 32] shifted right by 10 - k/32 (left once that is negative), then × 4: k =
// 0 gives 2048 >> 10 = 2, so 8; k = 320 gives 2048 × 4 = 8192.
constexpr auto scale_table() {
  std::array<int16_t, kG722ScaleEntries> out{};
  for (std::size_t k = 0; k < kG722ScaleEntries; ++k) {
    int shift = kIlbTopShift - static_cast<int>(k / kIlbEntries);
    int v = kIlb[k % kIlbEntries];
    v = shift >= 0 ? v >> shift : v << -shift;
    out[k] = static_cast<int16_t>(v * kDetScale);
  }
  return out;
}

}  // namespace

const std::array<int16_t, kG722ScaleEntries> kG722Scale = scale_table();

// The initialisers are positional, so their order has to match the declaration order of
// G722BandTable's fields.
const G722BandTable kG722LowBand = {kLowLevels.data(),     kLowLevelCount,  kLowCodeNegative,
                                    kLowCodePositive,      kLow4EntryShift, kLowInverse4.data(),
                                    kLowIncrement4.data(), kLowNbLimit,     kLowScaleOffset};

const G722BandTable kG722HighBand = {kHighLevels,  kHighLevelCount, kHighCodeNegative, kHighCodePositive, 0,
                                     kHighInverse, kHighIncrement,  kHighNbLimit,      kHighScaleOffset};

// Turns a state block's handle into its table; a value outside the two enumerators falls through
// to the 4-bit inverse table.
const int16_t* g722_values(G722ValuesRef ref) {
  switch (ref) {
    case G722ValuesRef::kLowOutput6:
      return kLowOutput6.data();
    case G722ValuesRef::kLowAdapt4:
      return kLowInverse4.data();
  }
  return kLowInverse4.data();
}

const uint8_t* g722_code_map(G722CodeMapRef ref) {
  switch (ref) {
    case G722CodeMapRef::kLowOutput6:
      return kLowOutput6Map.data();
  }
  return kLowOutput6Map.data();
}

}  // namespace zelto::media
