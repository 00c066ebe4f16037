#pragma once
// The audio control interface's mute and volume, kept for the whole run (a new session does not
// reset what the host last set), and the speaker stream's ring-underrun counter.
#include <atomic>
#include <cstdint>

// The mute control's current value (0 or 1 as the host sent it).
extern uint8_t m_bMuted;
// The volume control's current value, in the byte order of the USB (low byte first).
extern uint16_t m_wVol;
inline constexpr uint16_t kInitialVolume = 0xFFFB;

// Times the re-route render thread found the playback ring empty since the speaker stream last
// went idle; the speaker's idle request logs it and starts the count again.
extern std::atomic<int32_t> pb_rb_empty_log_count;
