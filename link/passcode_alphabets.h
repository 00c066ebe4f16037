#pragma once

// Builds the two alphabets of the pairing-code codec; zelto_main calls it before the supervisor.
void init_passcode_alphabets();
