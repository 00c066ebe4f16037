#pragma once
// The adapter that carries the control link, recorded while a link is up so that the network
// watcher can tell whether a network change concerns the link. Empty when no link is up.
#include <cstddef>
#include <mutex>
#include <string>

// The name with its terminating zero: at most 259 characters are kept.
inline constexpr std::size_t kAdapIdBytes = 260;

// Writers hold the lock while they copy the name in or clear it; readers only while they copy it.
extern std::mutex adap_id_lock;
extern char adap_id[kAdapIdBytes];  // under adap_id_lock

// Records `name` (at most kAdapIdBytes - 1 characters) or, for null, clears the record.
void setConnectedInterface(const char* name);
// A copy of the recorded name ("" when none).
std::string connected_interface();
