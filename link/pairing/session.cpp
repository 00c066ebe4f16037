/*
 * Runs and stops the worker threads of one pairing session. The Session and each worker share
 * ownership of one SessionThreadsContext, so the context outlives the Session for as long as any
 * worker still runs. Handles live in the run's thread table by slot. Each stop method fetches the
 * handle by slot, asks the worker to stop, waits for it, and closes it.
 */
#include "link/pairing/session.h"

#include <utility>

#include "common/log.h"

namespace zelto::link {

using platform::WorkerHandle;

Session::Session(const Run& run, PairingSession& pairing, SoftDevice& device, MediaStreams& streams, ShellEvents& shell)
    : threads_(std::make_shared<SessionThreadsContext>(run, pairing, device, streams, shell)) {}

bool Session::start_thread(std::size_t slot, const char* name,
                           std::function<void(const SessionThreadsContext&)> routine) {
  // The captured copy of the shared pointer keeps the context alive even after a bounded join
  // gives up on this worker.
  WorkerHandle w = platform::start_worker(name, [held = threads_, routine = std::move(routine)] { routine(*held); });
  // The table records the handle only when the worker started; a failed start leaves the slot
  // untouched.
  if (w) threads_->run.program.thread_handles.put(slot, w);
  return static_cast<bool>(w);
}

void Session::stop_thread(std::size_t slot, const char* waiting_line, const char* done_line) {
  auto& table = threads_->run.program.thread_handles;
  WorkerHandle w = table.get(slot);
  if (!w) return;
  w->request_stop();
  log_msg(ZELTO_DBG_WRN, "%s", waiting_line);
  w->wait_done(platform::kInfinite);
  table.clear_if(slot, w);
  w->close(kThreadJoinBoundMs);
  log_msg(ZELTO_DBG_WRN, "%s", done_line);
}

void Session::stop_audio_thread(std::size_t slot, const platform::Event& gate, std::atomic<int>& active,
                                const char* waiting_line, const char* done_line) {
  auto& table = threads_->run.program.thread_handles;
  WorkerHandle w = table.get(slot);
  if (!w) return;
  w->request_stop();
  // The gate is opened so that an audio thread waiting on it can run on and see the stop request.
  if (gate) gate->set();
  log_msg(ZELTO_DBG_WRN, "%s", waiting_line);
  w->wait_done(platform::kInfinite);
  if (gate) gate->reset();
  // The stream's flag is cleared only after the thread has finished.
  active.store(0);
  table.clear_if(slot, w);
  w->close(kThreadJoinBoundMs);
  log_msg(ZELTO_DBG_WRN, "%s", done_line);
}

bool Session::stop_thread_bounded(std::size_t slot) {
  // Unlike stop_thread, this removes the handle from the table before stopping the worker, and it
  // waits no longer than kThreadJoinBoundMs.
  WorkerHandle w = threads_->run.program.thread_handles.take(slot);
  if (!w) return false;
  platform::stop_and_close(w, kThreadJoinBoundMs);
  return true;
}

}  // namespace zelto::link
