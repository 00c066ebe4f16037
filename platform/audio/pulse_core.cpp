/*
 * Keeps a libpulse threaded main loop and context, caches the sinks, the non-monitor sources and
 * the server defaults it reports, and turns their changes into calls on registered notification
 * clients. The static callbacks run on the loop thread with the loop lock held and update the
 * caches directly. Anything meant for clients is queued with post_locked, and the dispatcher
 * thread in dispatch pops each item and runs it with the lock released. deliver copies the client
 * list under the lock and, through call_registered, checks each client is still registered right
 * before calling it, marking in_call while the call runs.
 */
#include "platform/audio/pulse_core.h"

#include <algorithm>

namespace platform::audio {

namespace {

// Every default change is reported once for each of these three roles, since ServerDefaults holds
// one default per direction.
constexpr Role kAllRoles[] = {Role::Console, Role::Multimedia, Role::Communications};

}  // namespace

// The timer is freed and the context's callbacks are cleared under the loop lock before
// disconnecting, so the loop thread has no callback left pointing at this core; only then is the
// loop stopped and freed.
PulseCore::~PulseCore() {
  if (loop == nullptr) return;
  if (reconnect_timer != nullptr) {
    LoopLock l(loop);
    pa_threaded_mainloop_get_api(loop)->time_free(reconnect_timer);
    reconnect_timer = nullptr;
  }
  if (context != nullptr) {
    {
      LoopLock l(loop);
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
  }
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
}

// The caller holds the loop lock. The signal wakes dispatch, which waits on the loop for a
// non-empty queue or for stopping.
void PulseCore::post_locked(std::function<void()> item) {
  queue.push_back(std::move(item));
  pa_threaded_mainloop_signal(loop, 0);
}

void PulseCore::on_state(pa_context* c, void* userdata) {
  auto* self = static_cast<PulseCore*>(userdata);
  if (c != self->context) return;  // a replaced connection's last word
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
      // connect_answered flips only once: the first READY answers the waiting connect, and later
      // READYs come from reconnects and, while watching, re-announce the server.
      if (!self->connect_answered.exchange(true)) {
        self->up = true;
        self->connect_done.release();
      } else if (self->watching) {
        self->server_back_locked();
      }
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
      // If the connect was not yet answered, that answer is a failure (up stays false) and no
      // reconnect is scheduled.
      const bool was_up = self->up.exchange(false);
      if (!self->connect_answered.exchange(true)) {
        self->connect_done.release();
        break;
      }
      if (!self->watching) break;
      // Endpoints are reported gone once per outage: a reconnect try that fails while up is
      // already false schedules the next try without a second round of removals.
      if (was_up) self->server_lost_locked();
      self->schedule_reconnect_locked();
      break;
    }
    default:
      break;
  }
}

// The client calls run later on the dispatcher thread, not here on the loop thread.
void PulseCore::notify_locked(std::function<void(NotificationClient*)> fn) {
  post_locked([this, fn = std::move(fn)] { deliver(fn); });
}

void PulseCore::deliver(const std::function<void(NotificationClient*)>& fn) {
  std::vector<std::pair<const void*, NotificationClient*>> snapshot;
  {
    LoopLock l(loop);
    // The list is copied so clients can register or unregister while calls run unlocked; removed
    // ones are skipped by the check below.
    snapshot = clients;
  }
  for (const auto& entry : snapshot) {
    // Example: with clients A and B copied, if A's callback unregisters B, B's membership check
    // fails under the lock and B is not called.
    call_registered(
        entry.second, [&] { return std::find(clients.begin(), clients.end(), entry) != clients.end(); },
        [&] { fn(entry.second); });
  }
}

// The check and the setting of in_call happen in one lock hold, so a client removed right after
// the check is still marked as in a call until it returns. The final signal wakes loop waiters
// once in_call is clear.
void PulseCore::call_registered(const void* target, const std::function<bool()>& still_registered,
                                const std::function<void()>& call) {
  {
    LoopLock l(loop);
    if (!still_registered()) return;
    in_call = target;
  }
  call();
  LoopLock l(loop);
  in_call = nullptr;
  pa_threaded_mainloop_signal(loop, 0);
}

void PulseCore::endpoint_added_locked(EndpointInfo info) {
  auto& cache = info.flow == DataFlow::Render ? sinks : sources;
  // An index already cached is not announced twice, for example when a NEW event and the listing
  // after a reconnect both report it.
  if (cache.count(info.index) != 0) return;
  const std::string name = info.id;
  // An endpoint that comes back under the same id is no longer kept as gone.
  gone.erase(name);
  cache[info.index] = std::move(info);
  // Clients first hear that it was added, then that it is active; removal reports these in the
  // reverse order.
  notify_locked([name](NotificationClient* c) {
    c->OnDeviceAdded(name);
    c->OnDeviceStateChanged(name, kDeviceStateActive);
  });
}

void PulseCore::endpoint_removed_locked(DataFlow flow, uint32_t index) {
  auto& cache = flow == DataFlow::Render ? sinks : sources;
  auto it = cache.find(index);
  if (it == cache.end()) return;
  std::string name = it->second.id;
  // The info is moved into gone before the cache entry is erased, so its properties stay readable
  // by id.
  gone[name] = std::move(it->second);
  cache.erase(it);
  notify_locked([name](NotificationClient* c) {
    c->OnDeviceStateChanged(name, kDeviceStateNotPresent);
    c->OnDeviceRemoved(name);
  });
}

bool PulseCore::is_cached_source(const std::string& name) const {
  for (const auto& [index, info] : sources) {
    if (info.id == name) return true;
  }
  return false;
}

void PulseCore::defaults_seen_locked(const ServerDefaults& now) {
  struct Change {
    DataFlow flow;
    std::string id;
  };
  std::vector<Change> changes;
  // Only flows whose default name changed are reported; an empty id means the flow has no default,
  // as after server_lost_locked passes empty defaults.
  if (now.sink != defaults.sink) changes.push_back({DataFlow::Render, now.sink});
  if (now.source != defaults.source) {
    // A monitor as default is no endpoint: the flow then has none.
    changes.push_back({DataFlow::Capture, is_cached_source(now.source) ? now.source : std::string()});
  }
  // defaults is updated before the notifications are queued, and each queued item carries its own
  // copy of the change.
  defaults = now;
  for (const Change& ch : changes) {
    notify_locked([ch](NotificationClient* c) {
      for (Role role : kAllRoles) c->OnDefaultDeviceChanged(ch.flow, role, ch.id);
    });
  }
}

void PulseCore::on_new_sink(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
  // A nonzero eol marks the call that ends the list, which carries no record.
  if (eol != 0 || i == nullptr) return;
  static_cast<PulseCore*>(userdata)->endpoint_added_locked(endpoint_of(DataFlow::Render, *i));
}

void PulseCore::on_new_source(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  if (eol != 0 || i == nullptr || !is_endpoint(*i)) return;
  static_cast<PulseCore*>(userdata)->endpoint_added_locked(endpoint_of(DataFlow::Capture, *i));
}

void PulseCore::on_server(pa_context*, const pa_server_info* i, void* userdata) {
  if (i == nullptr) return;
  ServerDefaults now;
  // collect_server ignores its context argument, so nullptr is enough.
  collect_server(nullptr, i, &now);
  static_cast<PulseCore*>(userdata)->defaults_seen_locked(now);
}

// Only NEW and REMOVE of sinks and sources, and any server event, are acted on. A new endpoint
// needs its info fetched, which answers later in on_new_sink or on_new_source, while a removal is
// served from the cache.
void PulseCore::on_event(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* userdata) {
  auto* self = static_cast<PulseCore*>(userdata);
  const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  pa_operation* op = nullptr;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    const DataFlow flow = facility == PA_SUBSCRIPTION_EVENT_SINK ? DataFlow::Render : DataFlow::Capture;
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->endpoint_removed_locked(flow, index);
    } else if (type == PA_SUBSCRIPTION_EVENT_NEW) {
      op = flow == DataFlow::Render ? pa_context_get_sink_info_by_index(c, index, on_new_sink, self)
                                    : pa_context_get_source_info_by_index(c, index, on_new_source, self);
    }
  } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    op = pa_context_get_server_info(c, on_server, self);
  }
  // Only the reference is dropped; the query still answers through its callback.
  if (op != nullptr) pa_operation_unref(op);
}

void PulseCore::on_list_sink(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
  if (eol != 0 || i == nullptr) return;
  // The first listing fills the cache directly, without notifying clients.
  static_cast<PulseCore*>(userdata)->sinks[i->index] = endpoint_of(DataFlow::Render, *i);
}

void PulseCore::on_list_source(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  if (eol != 0 || i == nullptr || !is_endpoint(*i)) return;
  static_cast<PulseCore*>(userdata)->sources[i->index] = endpoint_of(DataFlow::Capture, *i);
}

void PulseCore::on_list_server(pa_context*, const pa_server_info* i, void* userdata) {
  // Writes into defaults without comparing, so the first listing reports no default change.
  collect_server(nullptr, i, &static_cast<PulseCore*>(userdata)->defaults);
}

// Holds the loop lock except while an item runs, so items may take the lock themselves, as deliver
// does. Each item is reset before relocking, so what it captured is destroyed unlocked. On
// stopping, the items left are swapped out and destroyed after the unlock.
void PulseCore::dispatch(const std::shared_ptr<PulseCore>& keep) {
  (void)keep;
  pa_threaded_mainloop_lock(loop);
  dispatcher_id = std::this_thread::get_id();
  for (;;) {
    while (queue.empty() && !stopping) pa_threaded_mainloop_wait(loop);
    if (stopping) break;
    std::function<void()> item = std::move(queue.front());
    queue.pop_front();
    pa_threaded_mainloop_unlock(loop);
    item();
    item = nullptr;
    pa_threaded_mainloop_lock(loop);
  }
  std::deque<std::function<void()>> dropped;
  dropped.swap(queue);
  pa_threaded_mainloop_unlock(loop);
}

}  // namespace platform::audio
