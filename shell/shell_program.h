#pragma once
// What Norvex's entry, supervisor and hidden main window keep for the whole run: the start-up
// switches, the library loaded beside it, the session count, the shutdown event, the one-instance
// lock and the window with the flags of its open questions. Norvex's entry makes the one object and
// hands it down. What the session's modules share with them is in common/program.h.
#include <atomic>
#include <cstdint>

#include "platform/os/event.h"
#include "platform/os/instance_lock.h"
#include "platform/ui/message_queue.h"

namespace zelto::shell {

class ShellProgram {
 public:
  ShellProgram() = default;
  ShellProgram(const ShellProgram&) = delete;
  ShellProgram& operator=(const ShellProgram&) = delete;

  // 1 when the first argument is "enable-console".
  std::atomic<int> console_mode{0};
  // The Citrix library loaded at start-up (wfapi_present says whether).
  void* wfapi_module = nullptr;
  // Number of sessions started.
  std::atomic<int32_t> session_seq{0};

  // "Local\CORVALA_ZELTO_SHUTDOWN_EVENT", manual-reset.
  platform::Event zelto_shutdown_event;
  // "Global\CORVALA_ZELTO_APP".
  platform::InstanceLock hMutexOneInstance;

  // Read from worker threads that post to the window.
  std::atomic<platform::Hwnd> hMainWnd{0};
  // Set while the About dialog, the Exit question or the Unpair question is open.
  std::atomic<int> about_open{0};
  std::atomic<int> exit_question_open{0};
  std::atomic<int> unpair_question_open{0};
};

}  // namespace zelto::shell
