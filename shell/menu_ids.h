#pragma once
// The main window's private message numbers: the tray icon's callback, the tray menu's command
// ids (the low 16 bits of WM_COMMAND's wParam) and the messages worker threads post.
#include <cstdint>

#include "platform/ui/message_queue.h"

namespace zelto::shell {

inline constexpr uint32_t WM_TRAY_CALLBACK = platform::kWmApp;  // 0x8000

// Tray menu commands.
inline constexpr uint32_t IDM_TRAY_ABOUT = 0x8001;
inline constexpr uint32_t IDM_TRAY_EXIT = 0x8002;
inline constexpr uint32_t IDM_TRAY_WEB_UI = 0x8004;
inline constexpr uint32_t IDM_TRAY_PAIR = 0x8005;
inline constexpr uint32_t IDM_TRAY_UNPAIR = 0x8015;

// Messages posted by worker threads.
inline constexpr uint32_t IDM_SPEAKER_UNAVAILABLE = 0x800B;
inline constexpr uint32_t IDM_MIC_UNAVAILABLE = 0x800C;
inline constexpr uint32_t IDM_SPEAKER_CONFIG_FAILED = 0x800D;
inline constexpr uint32_t IDM_NO_SPEAKER = 0x800E;
inline constexpr uint32_t IDM_MIC_CONFIG_FAILED = 0x800F;
inline constexpr uint32_t IDM_NO_MIC = 0x8010;
inline constexpr uint32_t IDM_CLOSE_PAIR_DLG = 0x8012;
inline constexpr uint32_t IDM_PAIR_ERROR_DLG = 0x8013;

}  // namespace zelto::shell
