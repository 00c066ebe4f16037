#pragma once
// Windows and the thread message queue (RegisterClass, CreateWindow, PostMessage, GetMessage,
// DispatchMessage, PostQuitMessage, SetTimer, KillTimer). One queue serves the main thread; any
// thread may post and arm or kill timers.
//
// The main thread (the message-loop thread) is the thread that first called get_message. Modal
// loops of the UI backend (message boxes, menus, dialogs) run nested in that thread only; on any
// other thread they block instead.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using Hwnd = uint32_t;  // 0: no window
using WndProc = intptr_t (*)(Hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);

// Message numbers.
constexpr uint32_t kWmNull = 0x0000;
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
constexpr uint32_t kWmUser = 0x0400;  // first number a window class may use for itself
constexpr uint32_t kWmApp = 0x8000;

// SetTimer raises shorter intervals to this (USER_TIMER_MINIMUM), so that no timer can keep the
// loop busy.
constexpr uint32_t kTimerMinimumMs = 10;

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
// PostThreadMessage to the main thread: a message for no window (hwnd 0). get_message returns it
// like any other; dispatch_message drops it. Used to wake a loop.
void post_thread_message(uint32_t message, uintptr_t wparam, intptr_t lparam);
// PostQuitMessage.
void post_quit_message(int exit_code);
// GetMessage: blocks; false once WM_QUIT is taken (msg.wparam then holds the exit code). When no
// posted message waits and a timer is due, returns that timer's WM_TIMER instead (wparam: the
// timer's id, lparam 0). The first thread to call it becomes the main thread.
bool get_message(Msg& msg);
// Whether the calling thread is the main (message-loop) thread; false on every thread while no
// thread has called get_message yet.
bool is_message_loop_thread();
// DispatchMessage: calls the window's procedure; 0 for a message to a window that is gone.
intptr_t dispatch_message(const Msg& msg);
// SetTimer: arms timer `id` of the window to come due every `ms` of program time (platform::clock();
// at least kTimerMinimumMs). Setting an id the window already uses re-arms it with the new
// interval from now. WM_TIMER messages are made lazily by get_message, one per due time at most and
// only when no posted message waits, so a timer that is killed or re-armed never produces a stale
// WM_TIMER. Any thread may call it. False when the window does not exist.
bool set_timer(Hwnd hwnd, uintptr_t id, uint32_t ms);
// KillTimer: false when the window has no such timer. destroy_window kills a window's timers.
bool kill_timer(Hwnd hwnd, uintptr_t id);
// DefWindowProc.
intptr_t def_window_proc(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);

}  // namespace platform
