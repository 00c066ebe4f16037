#pragma once
// The hidden main window. It is never shown; it receives the messages that worker threads post
// when they need the user interface, and the program's end.
#include <atomic>
#include <cstdint>

#include "platform/message_queue.h"

inline constexpr const char* kMainWindowClass = "NorvexTrayWindow";
inline constexpr const char* kMainWindowTitle = "Norvex";

extern std::atomic<platform::Hwnd> hMainWnd;
// 1 while the Windows session is locked.
extern std::atomic<int> pc_lock_status;

void RegisterMainWindowClass();
// Creates the window; 1 on success, 0 on failure.
int InitInstance();
intptr_t WndProc(platform::Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);
