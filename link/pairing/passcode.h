#pragma once
// Pairing codes and the pairing proof.
//
// The phone shows an 8-character pairing code that carries its IPv4 address; the user types it and
// the session decodes it. Run the other way, the same scheme makes the 128-character proof the PC
// sends in its Passcode request: three codes of the phone's address with the UTC seconds, minutes
// and hours as time field, an 8-character code of the program version, and 96 characters chained
// from them. Codes and proofs are secrets: nothing here writes one to the log, and callers must not
// either.
//
// The random values are drawn from a generator local to each call, seeded with the current time in
// whole seconds, so calls within one second draw the same values.
#include <cstddef>
#include <cstdint>

namespace zelto::link {

inline constexpr std::size_t kPasscodeSecretChars = 128;
inline constexpr std::size_t kPasscodeSecretBytes = 129;
// Where the chained tail of the proof starts (counted from 0).
inline constexpr int kPasscodeSecretChainStart = 32;

// The time field of a pairing code: the UTC seconds, minutes or hours (any other kind: minutes).
enum PasscodeKind : int { PASSCODE_KIND_SECONDS = 1, PASSCODE_KIND_MINUTES = 2, PASSCODE_KIND_HOURS = 3 };

// Where the codec reads the calendar time: whole seconds since 1970-01-01 00:00 UTC; -1 when the
// clock cannot be read, any other negative value when it cannot be turned into UTC.
using PasscodeTimeSource = int64_t (*)();
// Installs a time source for a test; nullptr restores the system's calendar clock.
void set_passcode_time_source(PasscodeTimeSource source);

// Writes the 8-character code of the dotted IPv4 address `ip_text` (text that is no such address
// stands for 255.255.255.255) and a zero byte into `out` (at least kPasscodeBytes bytes). 1 on
// success; 0 when the time cannot be had (logged; `out` untouched).
int encode_passcode(const char* ip_text, char* out, int kind);

// The IPv4 address a code carries, stored in network order (first octet in the first byte) in
// `*ip`. 1 on success; 0 for an empty code or a character outside the alphabet the code's last
// character selects (`*ip` untouched). A code of other than 8 characters yields some address.
int decode_passcode(const char* code, uint32_t* ip);

// Writes the 8-character code of the program version and a zero byte into `out` (at least
// kPasscodeBytes bytes). 1 on success; -1 when the time cannot be had (logged; `out` untouched).
int make_version_code(char* out);

// Writes the 128-character proof for the phone address `phone_ip` (network order) and a zero byte
// into `out` (kPasscodeSecretBytes bytes). A block whose code could not be made stays zero bytes,
// so the proof then ends early as a text.
void make_passcode_secret(char* out, uint32_t phone_ip);

// Fills positions `first` to 127 of the proof `text` (kPasscodeSecretBytes bytes): each character
// is the character of an alphabet at the index given by the previous character's code modulo 64,
// the first alphabet at even positions, the second at odd positions (counted from 0).
void extend_passcode_secret(char* text, int first);

// The layers below the coders, for the debug console and the tests.
// The 8 characters of the pairing-code word `word` and a zero byte (at least kPasscodeBytes).
void passcode_text(uint64_t word, char* out);
// The same with the version code's mapping.
void version_code_text(uint64_t word, char* out);
// The version word of the dotted version text with the offset `s` (0-63).
uint32_t passcode_version_word(const char* version, unsigned s);

}  // namespace zelto::link
