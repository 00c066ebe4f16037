#include "link/passcode_alphabets.h"

// The pairing-code codec arrives with the phone link's messages; until then there is nothing to
// build.
void init_passcode_alphabets() {}
