#pragma once
// The control link's kind and the one lock under which every write of a whole message to the link
// and every use of the TLS connection is made. A reader never holds the lock while it waits.
#include <atomic>
#include <mutex>

enum LinkKind : int {
  LINK_NONE = 0,
  LINK_TCP = 1,  // plain TCP (direct or through the SSH tunnel)
  LINK_TLS = 2,
};

// The current session's link kind; every sender and reader of the control link chooses by it.
extern std::atomic<int> link_kind;
extern std::mutex ctl_link_lock;
