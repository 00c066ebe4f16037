#include "shell/citrix_watcher.h"

#include <memory>

#include "common/log.h"
#include "common/program.h"
#include "common/soft_device_state.h"
#include "link/pairing/pairing_session.h"
#include "platform/os/event.h"
#include "platform/os/library.h"
#include "platform/os/paths.h"
#include "platform/os/thread.h"
#include "shell/banner.h"
#include "shell/shell_context.h"
#include "shell/shell_namespace.h"
#include "softdev/soft_device.h"

using platform::Event;

namespace zelto::shell {

namespace {

constexpr const char* kFn = "vdi_session_events_thread";
constexpr uint32_t kWatchedEvents = kWfEventConnect | kWfEventDisconnect;
// A flush only releases a wait already in progress; one that raced ahead of the watcher entering
// its wait is repeated at this pace until the watcher has left, for as long as a stopper waits.
constexpr platform::Dword kFlushRepeatMs = 50;
constexpr platform::Dword kFlushRepeats = kThreadJoinBoundMs / kFlushRepeatMs;

// WFWaitSystemEvent(server, mask, flags): non-zero when an event of the mask occurred.
using WfWaitSystemEvent = int (*)(void* server, uint32_t event_mask, uint32_t* event_flags);

// Keeps the library mapped while this thread may be inside it: should a stop not get the thread
// out of the library's wait, the thread is left to end with the process, and the teardown's
// release of the library must not unmap the code it is still waiting in.
class LibraryHold {
 public:
  LibraryHold() : library_(platform::load_library(platform::paths::executable_dir() + "/" + kWfapiLibraryName)) {}
  ~LibraryHold() { platform::free_library(library_); }
  LibraryHold(const LibraryHold&) = delete;
  LibraryHold& operator=(const LibraryHold&) = delete;

 private:
  void* library_;
};

// Turns a stop request of the watcher's worker into flushes of the library's waits, until the
// watcher has left the library. The relay calls into the library too, and a bounded close may
// leave it behind: it keeps its own share of the library's hold.
class FlushOnStop {
 public:
  FlushOnStop(WfWaitSystemEvent wait, std::shared_ptr<const LibraryHold> hold)
      : left_(platform::create_event(platform::ResetMode::Manual, false)) {
    const Event& stop = platform::this_worker_stop_event();
    if (wait == nullptr || !left_ || !stop) return;
    relay_ = platform::start_worker("vdi_session_events_stop", [wait, stop, left = left_, hold = std::move(hold)] {
      platform::Waitable* waits[] = {left.get(), stop.get()};
      if (platform::wait_any(waits, platform::kInfinite) != platform::kWaitObject0 + 1) return;
      for (platform::Dword i = 0; i < kFlushRepeats && !left->is_set(); ++i) {
        uint32_t flags = 0;
        wait(nullptr, kWfEventFlush, &flags);
        platform::wait_one(*left, kFlushRepeatMs);
      }
    });
  }
  ~FlushOnStop() {
    if (left_) left_->set();
    if (relay_) relay_->close(kThreadJoinBoundMs);
  }
  FlushOnStop(const FlushOnStop&) = delete;
  FlushOnStop& operator=(const FlushOnStop&) = delete;

 private:
  Event left_;
  platform::WorkerHandle relay_;
};

void handle_events(const ShellContext& ctx, uint32_t flags, const Event& manual_pair) {
  SoftDevice& sd = ctx.device;
  PairingSession& pairing = ctx.pairing;
  if ((flags & kWfEventDisconnect) != 0) {
    log_msg(ZELTO_DBG_WRN, "Disconnect event is received.\n");
    if (sd.Soft_device_state.load() < ENUMERATING_COMPLETED) {
      log_msg(ZELTO_DBG_WRN, "Igoring the Disconnect event as not in paired state\n");
      return;
    }
    // The reset drops a pending set from anyone else: the session that ends now must wait for
    // the connect.
    manual_pair->reset();
    pairing.vdi_disconnected.store(1);
    pairing.link_down.store(1);
    if (int err = pairing.ctl_socket.kick(); err != 0) log_err(kFn, __LINE__, "Error %d\n", err);
    return;
  }
  if ((flags & kWfEventConnect) != 0) {
    log_msg(ZELTO_DBG_WRN, "Connect event is received.\n");
    sd.Soft_device_state.store(UNPAIRED);
    pairing.vdi_disconnected.store(0);
    manual_pair->set();
  }
}

}  // namespace

void vdi_session_events_thread(const ShellContext& ctx) {
  Program& program = ctx.run.program;
  auto wait =
      reinterpret_cast<WfWaitSystemEvent>(platform::get_proc_address(ctx.shell.wfapi_module, "WFWaitSystemEvent"));
  const platform::Dword lookup_error = platform::get_last_error();
  log_msg(ZELTO_DBG_WRN, "Citrix VDI session events thread launched .... \n");

  Event manual_pair = program.event_names().create(kManualPairEventName, platform::ResetMode::Auto, false);
  if (!manual_pair) {
    log_err(kFn, __LINE__, "Cannot create manual_pair_wait_ev event");
  } else {
    const auto hold = std::make_shared<const LibraryHold>();
    FlushOnStop flush_on_stop(wait, hold);
    while (program.wfapi_present.load() != 0 && !platform::this_worker_stop_event()->is_set()) {
      log_msg(ZELTO_DBG_WRN, "Waiting for WFWaitSystemEvents\n");
      uint32_t flags = 0;
      // A failing library reports its reason through the last error; nothing earlier may show.
      if (wait != nullptr) platform::set_last_error(0);
      if (wait == nullptr || wait(nullptr, kWatchedEvents, &flags) == 0) {
        log_err(kFn, __LINE__, "*** WFWaitSystemEvent is failed - error: %lu\n",
                static_cast<unsigned long>(wait == nullptr ? lookup_error : platform::get_last_error()));
        break;
      }
      // Released by the stop path: whatever the flags say, nothing more is acted on.
      if (platform::this_worker_stop_event()->is_set()) break;
      log_msg(ZELTO_DBG_WRN, "WFWaitSystemEvent passed for disconnect/connect events with event flags : %lu\n",
              static_cast<unsigned long>(flags));
      handle_events(ctx, flags, manual_pair);
    }
  }
  log_msg(ZELTO_DBG_WRN, "vdi session events thread exit ......\n");
}

}  // namespace zelto::shell
