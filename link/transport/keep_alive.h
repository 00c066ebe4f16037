#pragma once
// The keep-alive of the control link: one zero byte to the phone every 10 s, and the end of the
// link when the phone has sent no one-byte keep-alive of its own for 40 s (a simulator at
// 127.0.0.1 excepted).
#include <atomic>
#include <cstdint>

#include "link/pairing/pairing_session.h"

namespace zelto::link {

inline constexpr uint32_t kKeepAlivePeriodMs = 10000;
inline constexpr int32_t kKeepAliveStepSeconds = 10;
inline constexpr int32_t kKeepAliveDeadTimeSeconds = 40;
inline constexpr const char* kSimulatorAddress = "127.0.0.1";

// One period of `pairing`'s link: count 10 s onto `phone_keepalive_age` (the session's seconds
// since the phone's last one-byte keep-alive), send the zero byte, end the link when the phone
// stayed silent too long or the send failed. Returns true when it ended the link.
bool keep_alive_period(PairingSession& pairing, std::atomic<int32_t>& phone_keepalive_age);

// Thread routine on `pairing`'s link, counting the session's `phone_keepalive_age` from 0;
// stopped by its worker stop event.
void zelto_th_keep_alive(PairingSession& pairing, std::atomic<int32_t>& phone_keepalive_age);

}  // namespace zelto::link
