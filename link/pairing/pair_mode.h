#pragma once
// How the program pairs with the phone, and the cached pairing code. Both are per-user values the
// shell reads at start-up and its pairing dialogs change while the pairing session reads them.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

enum PAIR_MODE : int { PAIR_MODE_INVALID = 0, PAIR_MODE_AUTO = 1, PAIR_MODE_MANUAL = 2 };
// 1 before the configuration is read.
extern std::atomic<int> pair_mode;
// "Auto", "Manual" or "Invalid".
const char* pair_mode_text(int mode);

// The cached pairing code: at most 8 characters (9 bytes with the terminating zero); empty means
// none. Shared between the dialogs and the session thread, so it is copied under a lock.
inline constexpr std::size_t kPairCodeBytes = 9;
std::string get_pair_code();
void set_pair_code(std::string_view code);
