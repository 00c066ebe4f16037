#pragma once
// Flags of the pairing session shared with the shell.
#include <atomic>

// 1 after a Citrix disconnect that ended a paired session; 0 after a connect, at program start and
// at every session start.
extern std::atomic<int> vdi_disconnected;

enum PAIR_ERROR_STATE : int { PAIR_ERR_NONE = 0, PAIR_ERR_INVALID_CODE = 1, PAIR_ERR_NETWORK = 2 };
// Why the last pairing failed; read by the retry policy and the main window.
extern std::atomic<int> pair_error_state;
