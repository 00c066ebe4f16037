#pragma once
// Windows and the thread message queue (RegisterClass, CreateWindow, PostMessage, GetMessage,
// DispatchMessage, PostQuitMessage). One queue serves the main thread; any thread may post.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using Hwnd = uint32_t;  // 0: no window
using WndProc = intptr_t (*)(Hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);

// Message numbers.
constexpr uint32_t kWmDestroy = 0x0002;
constexpr uint32_t kWmPaint = 0x000F;
constexpr uint32_t kWmClose = 0x0010;
constexpr uint32_t kWmQueryEndSession = 0x0011;
constexpr uint32_t kWmQuit = 0x0012;
constexpr uint32_t kWmEndSession = 0x0016;
constexpr uint32_t kWmWinIniChange = 0x001A;
constexpr uint32_t kWmCommand = 0x0111;
constexpr uint32_t kWmTimer = 0x0113;
constexpr uint32_t kWmPowerBroadcast = 0x0218;
constexpr uint32_t kWmWtsSessionChange = 0x02B1;
constexpr uint32_t kWmApp = 0x8000;

struct Msg {
  Hwnd hwnd = 0;
  uint32_t message = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};

// RegisterClass + CreateWindow: a window of the class whose messages go to `proc`. 0 on failure.
Hwnd create_window(std::string_view class_name, std::string_view title, WndProc proc);
bool destroy_window(Hwnd hwnd);
// PostMessage: false when the window does not exist.
bool post_message(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);
// PostQuitMessage.
void post_quit_message(int exit_code);
// GetMessage: blocks; false once WM_QUIT is taken (msg.wparam then holds the exit code).
bool get_message(Msg& msg);
// DispatchMessage: calls the window's procedure; 0 for a message to a window that is gone.
intptr_t dispatch_message(const Msg& msg);
// DefWindowProc.
intptr_t def_window_proc(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);

}  // namespace platform
