#pragma once
#include <atomic>

// 1 while the SSH client process of the tunnel runs.
extern std::atomic<int> ssh_process_started;
// Ends the SSH client process if one runs; true when one was ended.
bool terminate_ssh_client();
