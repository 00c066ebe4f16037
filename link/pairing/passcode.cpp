#include "link/pairing/passcode.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "common/app_identity.h"
#include "common/log.h"
#include "link/link_namespace.h"
#include "link/pairing/passcode_alphabets.h"
#include "link/pairing/passcode_word.h"

namespace zelto::link {

namespace {

// Values logged when a pairing code cannot be made: the clock could not be read, or not turned
// into UTC.
constexpr unsigned kClockReadFailure = 62;
constexpr unsigned kUtcFailure = 68;
constexpr int64_t kClockUnreadable = -1;

constexpr unsigned kSecondsPerMinute = 60;
constexpr unsigned kSecondsPerHour = 3600;
constexpr unsigned kMinutesPerHour = 60;
constexpr unsigned kHoursPerDay = 24;
constexpr unsigned kVersionOffsetLimit = 64;  // S is 6 bits
constexpr unsigned kValueLimit = 64;
constexpr unsigned kValueBits = 6;
constexpr unsigned kFlagValueMask = 0x3F;  // the last character carries F's six low bits
constexpr int kOctetLimit = 256;
constexpr int kOctetDigitsLimit = 3;
constexpr std::size_t kDottedTextBytes = 16;

int64_t system_seconds() {
  const std::time_t now = std::time(nullptr);
  return now == static_cast<std::time_t>(-1) ? kClockUnreadable : static_cast<int64_t>(now);
}

std::atomic<PasscodeTimeSource> time_source{nullptr};

// The current calendar time; false (with the reason) when it cannot be had.
bool read_time(int64_t* seconds, unsigned* failure) {
  const PasscodeTimeSource source = time_source.load();
  const int64_t now = source != nullptr ? source() : system_seconds();
  if (now == kClockUnreadable) {
    *failure = kClockReadFailure;
    return false;
  }
  if (now < 0) {
    *failure = kUtcFailure;
    return false;
  }
  *seconds = now;
  return true;
}

struct UtcTime {
  unsigned seconds;
  unsigned minutes;
  unsigned hours;
};

UtcTime utc_of(int64_t seconds) {
  return UtcTime{static_cast<unsigned>(seconds % kSecondsPerMinute),
                 static_cast<unsigned>(seconds / kSecondsPerMinute % kMinutesPerHour),
                 static_cast<unsigned>(seconds / kSecondsPerHour % kHoursPerDay)};
}

// The generator of one call, seeded with the current second.
std::mt19937 generator_for(int64_t seconds) { return std::mt19937(static_cast<std::mt19937::result_type>(seconds)); }

unsigned draw(std::mt19937& gen, unsigned limit) { return static_cast<unsigned>(gen() % limit); }

// A dotted IPv4 address: four decimal numbers 0-255 and nothing else.
bool parse_dotted(const char* text, uint8_t octets[kPasscodeCarriedOctets]) {
  const char* p = text;
  for (std::size_t i = 0; i < kPasscodeCarriedOctets; ++i) {
    if (i > 0 && *p++ != '.') return false;
    int value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < kOctetDigitsLimit) {
      value = value * 10 + (*p++ - '0');
      ++digits;
    }
    if (digits == 0 || value >= kOctetLimit) return false;
    octets[i] = static_cast<uint8_t>(value);
  }
  return *p == '\0';
}

}  // namespace

// The version word from the program version text and the offset S: every number that a dot
// follows gives one byte, number + S, most significant first, and S alone gives the last byte.
uint32_t passcode_version_word(const char* version, unsigned s) {
  uint32_t word = 0;
  unsigned number = 0;
  for (const char* p = version; *p != '\0'; ++p) {
    if (*p == '.') {
      word = word * 256 + (number + s);
      number = 0;
    } else if (*p >= '0' && *p <= '9') {
      number = number * 10 + static_cast<unsigned>(*p - '0');
    }
  }
  return word * 256 + s;
}

void passcode_text(uint64_t word, char* out) {
  uint8_t values[kPasscodeChars];
  passcode_word_values(word, values);
  const PasscodeAlphabet body =
      (word & PASSCODE_FLAG_SECOND_ALPHABET) ? PASSCODE_ALPHABET_SECOND : PASSCODE_ALPHABET_FIRST;
  for (std::size_t i = 0; i + 1 < kPasscodeChars; ++i) out[i] = passcode_alphabet_char(body, values[i]);
  out[kPasscodeChars - 1] = passcode_alphabet_char(PASSCODE_ALPHABET_SECOND, values[kPasscodeChars - 1]);
  out[kPasscodeChars] = '\0';
}

void version_code_text(uint64_t word, char* out) {
  uint8_t values[kPasscodeChars];
  passcode_word_values(word, values);
  const bool plain = (word & PASSCODE_FLAG_SECOND_ALPHABET) != 0;
  for (std::size_t i = 0; i + 1 < kPasscodeChars; ++i) {
    out[i] = kVersionCodeMapping[plain ? values[i] : kValueLimit - 1 - values[i]];
  }
  out[kPasscodeChars - 1] = kVersionCodeMapping[values[kPasscodeChars - 1]];
  out[kPasscodeChars] = '\0';
}

void set_passcode_time_source(PasscodeTimeSource source) { time_source.store(source); }

int encode_passcode(const char* ip_text, char* out, int kind) {
  int64_t now = 0;
  unsigned failure = 0;
  if (!read_time(&now, &failure)) {
    log_msg(ZELTO_DBG_WRN, "Failure to obtain the passcode %u\n", failure);
    return 0;
  }
  const UtcTime utc = utc_of(now);
  std::mt19937 gen = generator_for(now);
  const unsigned r = draw(gen, kPasscodeRandomLimit);

  uint8_t octets[kPasscodeCarriedOctets];
  if (!parse_dotted(ip_text, octets)) std::memset(octets, 0xFF, sizeof octets);
  const unsigned t = kind == PASSCODE_KIND_HOURS     ? utc.hours
                     : kind == PASSCODE_KIND_SECONDS ? utc.seconds
                                                     : utc.minutes;
  passcode_text(passcode_word(octets, t, r), out);
  return 1;
}

int decode_passcode(const char* code, uint32_t* ip) {
  const std::size_t len = std::strlen(code);
  if (len == 0) return 0;
  const int flag_value = passcode_alphabet_value(PASSCODE_ALPHABET_SECOND, code[len - 1]);
  if (flag_value < 0) return 0;
  const unsigned flags = static_cast<unsigned>(flag_value) & kFlagValueMask;
  const PasscodeAlphabet body =
      (flags & PASSCODE_FLAG_SECOND_ALPHABET) ? PASSCODE_ALPHABET_SECOND : PASSCODE_ALPHABET_FIRST;
  // Every character, the last one included, is read in the body's alphabet; the last one's value
  // falls in the low byte, which holds F and is dropped. Longer codes wrap the word harmlessly.
  uint64_t word = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const int value = passcode_alphabet_value(body, code[i]);
    if (value < 0) return 0;
    word = (word << kValueBits) | static_cast<unsigned>(value);
  }
  uint8_t octets[kPasscodeCarriedOctets];
  passcode_word_octets(word, flags, octets);
  std::memcpy(ip, octets, sizeof octets);
  return 1;
}

int make_version_code(char* out) {
  int64_t now = 0;
  unsigned failure = 0;
  if (!read_time(&now, &failure)) {
    log_msg(ZELTO_DBG_WRN, failure == kClockReadFailure ? "Failure to obtain the current time.\n"
                                                        : "Failure to obtain the current time in gmt.\n");
    return -1;
  }
  std::mt19937 gen = generator_for(now);
  const unsigned s = draw(gen, kVersionOffsetLimit);
  const uint32_t word = passcode_version_word(kAppVersion, s);
  const unsigned r = draw(gen, kPasscodeRandomLimit);
  // B1 is the word's least significant byte.
  uint8_t octets[kPasscodeCarriedOctets];
  for (std::size_t i = 0; i < kPasscodeCarriedOctets; ++i) octets[i] = static_cast<uint8_t>(word >> (8 * i));
  version_code_text(passcode_word(octets, utc_of(now).seconds, r), out);
  return 1;
}

void make_passcode_secret(char* out, uint32_t phone_ip) {
  std::memset(out, 0, kPasscodeSecretBytes);
  uint8_t octets[kPasscodeCarriedOctets];
  std::memcpy(octets, &phone_ip, sizeof octets);
  char dotted[kDottedTextBytes];
  std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);

  const int kinds[] = {PASSCODE_KIND_SECONDS, PASSCODE_KIND_MINUTES, PASSCODE_KIND_HOURS};
  char block[kPasscodeBytes];
  std::size_t at = 0;
  for (int kind : kinds) {
    if (encode_passcode(dotted, block, kind) == 1) std::memcpy(out + at, block, kPasscodeChars);
    at += kPasscodeChars;
  }
  if (make_version_code(block) == 1) std::memcpy(out + at, block, kPasscodeChars);
  extend_passcode_secret(out, kPasscodeSecretChainStart);
}

void extend_passcode_secret(char* text, int first) {
  if (first < 1) first = 1;  // the first character has no previous one to chain from
  for (int i = first; i < static_cast<int>(kPasscodeSecretChars); ++i) {
    const unsigned previous = static_cast<unsigned char>(text[i - 1]) % kValueLimit;
    text[i] = passcode_alphabet_char(i % 2 == 0 ? PASSCODE_ALPHABET_FIRST : PASSCODE_ALPHABET_SECOND, previous);
  }
}

}  // namespace zelto::link
