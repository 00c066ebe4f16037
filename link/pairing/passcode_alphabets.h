#pragma once
// The character tables of the pairing-code scrambler. Each is 64 printable characters (the ten
// digits, the 26 upper-case and the 26 lower-case letters, "-" and "_"), in an order of its own; a
// character's position in a table is the 6-bit value it carries. None of them needs escaping in
// XML or quoting in a dialog, and none is white space. The phone holds the same tables.
#include <cstddef>
#include <cstdint>

namespace zelto::link {

inline constexpr std::size_t kPasscodeAlphabetSize = 64;

// Characters 1 to 7 of a pairing code whose flag bit 4 is clear, and the odd positions of the
// proof's chained tail.
inline constexpr char kPasscodeAlphabetFirst[kPasscodeAlphabetSize + 1] =
    "faSU4A-yZR2YOkTHz8IgdDePusWqV6bwXoF0KCrlB5vnMQ37cJ_iE1LxtmjN9pGh";
// Character 8 of every pairing code, characters 1 to 7 when flag bit 4 is set, and the even
// positions of the proof's chained tail.
inline constexpr char kPasscodeAlphabetSecond[kPasscodeAlphabetSize + 1] =
    "qUskeC9-l_M6pG5AtWyQEJfPT8dV4OH2RmZNbF1Yx0XDiKzIngvhBca73uoLSjwr";
// The version code's mapping from 6-bit values to characters (characters 1 to 7 use it mirrored
// when flag bit 4 is clear).
inline constexpr char kVersionCodeMapping[kPasscodeAlphabetSize + 1] =
    "cegtG5ExvTW-RXBV7nYHFfs1U28P_bJMkw9KDACy0I6QNO4ihLormpSjzZqul3da";

// Which of the two pairing-code alphabets.
enum PasscodeAlphabet : int { PASSCODE_ALPHABET_FIRST = 0, PASSCODE_ALPHABET_SECOND = 1 };

// Builds the reverse look-up of both alphabets (character to value). zelto_main calls it before the
// supervisor; the codec also calls it on first use, so calling it again is harmless.
void init_passcode_alphabets();

// The character for `value` (0-63) in the alphabet.
char passcode_alphabet_char(PasscodeAlphabet alphabet, unsigned value);
// The value of `c` in the alphabet, or -1 when `c` is not one of its characters (case counts).
int passcode_alphabet_value(PasscodeAlphabet alphabet, char c);

}  // namespace zelto::link
