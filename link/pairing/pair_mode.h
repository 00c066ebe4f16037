#pragma once
// How the program pairs with the phone, and the cached pairing code. Both are per-user values the
// shell reads at start-up and its pairing dialogs change while the pairing session reads them; the
// pairing session keeps them (pairing_session.h).
#include <cstddef>

namespace zelto::link {

enum PAIR_MODE : int { PAIR_MODE_INVALID = 0, PAIR_MODE_AUTO = 1, PAIR_MODE_MANUAL = 2 };
// "Auto", "Manual" or "Invalid".
const char* pair_mode_text(int mode);

// The cached pairing code: at most 8 characters (9 bytes with the terminating zero); empty means
// none.
inline constexpr std::size_t kPairCodeBytes = 9;

}  // namespace zelto::link
