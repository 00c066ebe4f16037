#pragma once
// Flags of the pairing session shared with the shell.
#include <atomic>

// 1 after a Citrix disconnect that ended a paired session; 0 after a connect, at program start and
// at every session start.
extern std::atomic<int> vdi_disconnected;
