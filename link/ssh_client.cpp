#include "link/ssh_client.h"

std::atomic<int> ssh_process_started{0};

// The SSH tunnel is not built yet, so no client process is ever started.
bool terminate_ssh_client() { return false; }
