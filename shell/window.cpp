#include "shell/window.h"

#include "common/log.h"

std::atomic<platform::Hwnd> hMainWnd{0};
std::atomic<int> pc_lock_status{0};

void RegisterMainWindowClass() {}

int InitInstance() {
  platform::Hwnd hwnd = platform::create_window(kMainWindowClass, kMainWindowTitle, WndProc);
  if (hwnd == 0) {
    log_err("InitInstance", __LINE__, "Failed to create window for  Norvex\n");
    return 0;
  }
  hMainWnd.store(hwnd);
  return 1;
}

intptr_t WndProc(platform::Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  switch (message) {
    case platform::kWmDestroy:
      log_msg(ZELTO_DBG_WRN, "Recvd WM_DESTROY event\n");
      pc_lock_status.store(0);
      platform::post_quit_message(0);
      return 0;
    case platform::kWmPaint:
      return 0;
    default:
      return platform::def_window_proc(hwnd, message, wparam, lparam);
  }
}
