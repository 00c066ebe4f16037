#include "platform/ui/desktop/desktop_loop.h"

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace platform::ui::desktop {

namespace {

constexpr int64_t kNsPerMs = 1000000;

std::atomic<std::thread::id> main_thread;

gboolean note_timeout(gpointer fired) {
  *static_cast<bool*>(fired) = true;
  return G_SOURCE_REMOVE;
}

gboolean run_work(gpointer data) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  (*work)();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool GlibLoopWaiter::wait(int64_t timeout_ns) {
  GMainContext* context = g_main_context_default();
  if (timeout_ns == 0) {
    g_main_context_iteration(context, FALSE);
    return true;
  }
  bool fired = false;
  GSource* timeout = nullptr;
  if (timeout_ns > 0) {
    // Rounded up: waking before the due time would only make the queue wait again.
    const auto ms = static_cast<guint>((timeout_ns + kNsPerMs - 1) / kNsPerMs);
    timeout = g_timeout_source_new(ms);
    g_source_set_callback(timeout, note_timeout, &fired, nullptr);
    g_source_attach(timeout, context);
  }
  g_main_context_iteration(context, TRUE);
  if (timeout != nullptr) {
    g_source_destroy(timeout);
    g_source_unref(timeout);
  }
  return fired;
}

// GLib keeps the wake-up until the next poll, so a wake that comes before the wait is not lost.
void GlibLoopWaiter::wake() { g_main_context_wakeup(g_main_context_default()); }

// An idle source rather than g_main_context_invoke, which would run the work on the calling thread
// whenever the main thread does not hold the context at that moment.
void run_on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  post_to_main(std::move(work));
}

void post_to_main(std::function<void()> work) {
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, run_work, new std::function<void()>(std::move(work)), nullptr);
  g_source_attach(idle, g_main_context_default());
  g_source_unref(idle);
}

void claim_main_thread() { main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread.load() == std::this_thread::get_id(); }

}  // namespace platform::ui::desktop
