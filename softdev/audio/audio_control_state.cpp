/*
 * Defines the mute, volume and playback-underrun count that the header declares.
 */
#include "softdev/audio/audio_control_state.h"

uint8_t m_bMuted = 0;
uint16_t m_wVol = kInitialVolume;
std::atomic<int32_t> pb_rb_empty_log_count{0};
