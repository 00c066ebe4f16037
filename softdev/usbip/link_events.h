#pragma once
// Events of the USB/IP link thread, created or opened by name. The three *_COMPLETE events are
// auto-reset hand-overs from the audio and interrupt threads; the two gates are the manual-reset
// start/stop events of the audio threads, which the host's stream switches open and close.
inline constexpr const char* kPbCompleteEventName = "Local\\CORVALA_ZELTO_PB_COMPLETE";
inline constexpr const char* kCpCompleteEventName = "Local\\CORVALA_ZELTO_CP_COMPLETE";
inline constexpr const char* kIntCompleteEventName = "Local\\CORVALA_ZELTO_INT_COMPLETE";
inline constexpr const char* kCpStartStopEventName = "Local\\CORVALA_ZELTO_CP_START_STOP_EVENT";
inline constexpr const char* kPbStartStopEventName = "Local\\CORVALA_ZELTO_PB_START_STOP_EVENT";
