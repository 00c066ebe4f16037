#include "platform/audio/pulse_connection.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <pthread.h>

#include "platform/audio/pulse_core.h"
#include "platform/audio/pulse_endpoints.h"
#include "platform/os/realtime.h"

namespace platform::audio {

namespace {

// Thread names as ps and debuggers show them (at most 15 characters).
constexpr const char* kLoopThreadName = "audio-server";
constexpr const char* kDispatcherThreadName = "audio-events";
constexpr const char* kServerVariable = "PULSE_SERVER";

struct Global {
  std::mutex lock;
  std::weak_ptr<Connection> current;
  std::string server;
  EndpointNamingRule rule;
};

Global& global() {
  static Global* g = new Global;  // never destroyed: connections may end during exit
  return *g;
}

// The loop thread is the engine of every stream: it moves the frames between the clients' buffers
// and the server and sets their buffer events. An audio thread in the real-time class waits on it,
// so it runs in that class too, where the process may (best effort: refused, it runs on at normal
// priority, and the audio threads' own refusal is what the log tells). Otherwise a busy machine
// holds it back, the server takes more than a period in one request and the client, woken once,
// fills the rest with silence. It keeps the class for its whole life.
void join_realtime_class(pa_mainloop_api*, void*) {
  RealtimeTicket ticket;
  enter_realtime(ticket);
}

std::string server_variable() {
  const char* v = std::getenv(kServerVariable);
  return v == nullptr ? std::string() : std::string(v);
}

// Waits for one operation: completed (its callbacks ran) or cancelled.
struct OperationWait {
  std::binary_semaphore done{0};
  std::atomic<bool> completed{false};
};

void on_operation_state(pa_operation* op, void* userdata) {
  auto* w = static_cast<OperationWait*>(userdata);
  const pa_operation_state_t st = pa_operation_get_state(op);
  if (st == PA_OPERATION_DONE || st == PA_OPERATION_CANCELLED) {
    w->completed = st == PA_OPERATION_DONE;
    w->done.release();
  }
}

}  // namespace

Hresult Connection::get(std::shared_ptr<Connection>* out) {
  const std::string server = server_variable();
  EndpointNamingRule rule;
  {
    std::lock_guard<std::mutex> guard(global().lock);
    // A connection whose server went away connects again by itself, for the enumerators that hold
    // it; a new enumerator meanwhile asks the server anew, and finds none while it is away.
    std::shared_ptr<Connection> current = global().current.lock();
    if (current && current->up() && global().server == server) {
      *out = std::move(current);
      return kSOk;
    }
    rule = global().rule;
  }
  // A thread whose budget for the server is used up does not try a new connection either.
  if (!ServerWait::may_wait()) return kAudclntEServiceNotRunning;
  std::shared_ptr<Connection> made(new Connection);
  if (Hresult hr = made->connect(server, rule); failed(hr)) return hr;
  std::lock_guard<std::mutex> guard(global().lock);
  std::shared_ptr<Connection> current = global().current.lock();
  if (current && current->up() && global().server == server) {
    *out = std::move(current);  // another thread was quicker; ours ends with this call
    return kSOk;
  }
  global().current = made;
  global().server = server;
  *out = std::move(made);
  return kSOk;
}

void set_endpoint_naming_rule(EndpointNamingRule rule) {
  std::lock_guard<std::mutex> guard(global().lock);
  global().rule = std::move(rule);
}

Hresult Connection::connect(const std::string& server, EndpointNamingRule rule) {
  core_ = std::make_shared<PulseCore>();
  PulseCore& c = *core_;
  c.server = server;
  c.rule = std::move(rule);
  c.loop = pa_threaded_mainloop_new();
  if (c.loop == nullptr) return kEOutOfMemory;
  pa_threaded_mainloop_set_name(c.loop, kLoopThreadName);
  pa_mainloop_api_once(pa_threaded_mainloop_get_api(c.loop), join_realtime_class, nullptr);
  {
    // The loop does not run yet; its lock is taken all the same, as for every change of the core.
    LoopLock l(c.loop);
    if (!c.open_context_locked()) return c.context == nullptr ? kEOutOfMemory : kAudclntEServiceNotRunning;
  }
  if (pa_threaded_mainloop_start(c.loop) < 0) return kEFail;
  if (!ServerWait::wait(c.connect_done) || !c.up) return kAudclntEServiceNotRunning;
  const bool ok = run([&] { return pa_context_subscribe(c.context, subscribed_facilities(), nullptr, nullptr); }) &&
                  run([&] { return pa_context_get_sink_info_list(c.context, PulseCore::on_list_sink, &c); }) &&
                  run([&] { return pa_context_get_source_info_list(c.context, PulseCore::on_list_source, &c); }) &&
                  run([&] { return pa_context_get_server_info(c.context, PulseCore::on_list_server, &c); });
  if (!ok) return kAudclntEServiceNotRunning;
  {
    LoopLock l(c.loop);
    c.watching = true;
  }
  std::shared_ptr<PulseCore> keep = core_;
  try {
    dispatcher_ = std::thread([keep] {
      pthread_setname_np(pthread_self(), kDispatcherThreadName);
      keep->dispatch(keep);
    });
  } catch (const std::system_error&) {
    return kEOutOfMemory;
  }
  return kSOk;
}

Connection::~Connection() {
  if (!core_) return;
  if (dispatcher_.joinable()) {
    {
      LoopLock l(core_->loop);
      core_->stopping = true;
      pa_threaded_mainloop_signal(core_->loop, 0);
    }
    // The last handle may be dropped by a callback on the dispatcher itself: it then ends on its
    // own after that callback and frees the core.
    if (dispatcher_.get_id() == std::this_thread::get_id()) dispatcher_.detach();
    else dispatcher_.join();
  }
}

bool Connection::up() const { return core_ && core_->up; }
pa_threaded_mainloop* Connection::loop() const { return core_->loop; }
pa_context* Connection::context() const { return core_->context; }

bool Connection::run(const std::function<pa_operation*()>& start) {
  if (!ServerWait::may_wait()) return false;
  OperationWait wait;
  pa_operation* op = nullptr;
  {
    LoopLock l(core_->loop);
    op = start();
    if (op == nullptr) return false;
    pa_operation_set_state_callback(op, on_operation_state, &wait);
    const pa_operation_state_t st = pa_operation_get_state(op);
    if (st != PA_OPERATION_RUNNING) {  // finished before the callback was in place
      pa_operation_set_state_callback(op, nullptr, nullptr);
      pa_operation_unref(op);
      return st == PA_OPERATION_DONE;
    }
  }
  bool answered = ServerWait::wait(wait.done);
  LoopLock l(core_->loop);
  if (!answered) {
    pa_operation_cancel(op);  // no callback of it runs after this
    answered = wait.done.try_acquire();
  }
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return answered && wait.completed;
}

Hresult Connection::list(DataFlow flow, std::vector<EndpointInfo>* out) {
  Collected c{flow, {}};
  const bool ok = run([&] {
    pa_context* ctx = context();  // the server's current connection, under the loop lock
    return flow == DataFlow::Render ? pa_context_get_sink_info_list(ctx, collect_sink, &c)
                                    : pa_context_get_source_info_list(ctx, collect_source, &c);
  });
  if (!ok) return kAudclntEServiceNotRunning;
  *out = std::move(c.items);
  return kSOk;
}

Hresult Connection::find(DataFlow flow, std::string_view id, EndpointInfo* out) {
  if (id.empty()) return kENotFound;
  Collected c{flow, {}};
  const std::string name(id);
  const bool ok = run([&] {
    pa_context* ctx = context();
    return flow == DataFlow::Render ? pa_context_get_sink_info_by_name(ctx, name.c_str(), collect_sink, &c)
                                    : pa_context_get_source_info_by_name(ctx, name.c_str(), collect_source, &c);
  });
  // A lookup of a name the server does not know completes without an entry.
  if (!ok) return kAudclntEServiceNotRunning;
  if (c.items.empty()) return kENotFound;
  *out = std::move(c.items.front());
  return kSOk;
}

Hresult Connection::find_any(std::string_view id, EndpointInfo* out) {
  Hresult hr = find(DataFlow::Render, id, out);
  if (hr != kENotFound) return hr;
  return find(DataFlow::Capture, id, out);
}

Hresult Connection::default_id(DataFlow flow, std::string* out) {
  ServerDefaults d;
  if (!run([&] { return pa_context_get_server_info(context(), collect_server, &d); })) {
    return kAudclntEServiceNotRunning;
  }
  const std::string& name = flow == DataFlow::Render ? d.sink : d.source;
  EndpointInfo info;
  if (Hresult hr = find(flow, name, &info); failed(hr)) return hr;  // a monitor is no endpoint
  *out = name;
  return kSOk;
}

namespace {

void on_success(pa_context*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; }

}  // namespace

Hresult Connection::set_default(DataFlow flow, const std::string& id) {
  EndpointInfo info;
  if (Hresult hr = find(flow, id, &info); failed(hr)) return hr;
  bool done = false;
  const bool ok = run([&] {
    pa_context* ctx = context();
    return flow == DataFlow::Render ? pa_context_set_default_sink(ctx, id.c_str(), on_success, &done)
                                    : pa_context_set_default_source(ctx, id.c_str(), on_success, &done);
  });
  if (!ok) return kAudclntEServiceNotRunning;
  return done ? kSOk : kEFail;
}

Hresult Connection::find_gone(std::string_view id, EndpointInfo* out) {
  LoopLock l(core_->loop);
  auto it = core_->gone.find(std::string(id));
  if (it == core_->gone.end()) return kENotFound;
  *out = it->second;
  return kSOk;
}

std::vector<EndpointInfo> Connection::gone(DataFlow flow) {
  LoopLock l(core_->loop);
  std::vector<EndpointInfo> out;
  for (const auto& [id, info] : core_->gone) {
    if (flow == DataFlow::All || info.flow == flow) out.push_back(info);
  }
  return out;
}

std::string Connection::friendly_name(const EndpointInfo& info) const {
  if (!core_->rule) return info.description;
  return core_->rule(EndpointProperties{info.flow, info.description, info.properties});
}

void Connection::post_locked(std::function<void()> item) { core_->post_locked(std::move(item)); }

void Connection::post(std::function<void()> item) {
  LoopLock l(core_->loop);
  core_->post_locked(std::move(item));
}

void Connection::call_registered(const void* target, const std::function<bool()>& still_registered,
                                 const std::function<void()>& call) {
  core_->call_registered(target, still_registered, call);
}

void Connection::wait_not_in_call_locked(const void* target) {
  if (core_->dispatcher_id == std::this_thread::get_id()) return;
  while (core_->in_call == target) pa_threaded_mainloop_wait(core_->loop);
}

void Connection::add_notification_client(const void* owner, NotificationClient* client) {
  LoopLock l(core_->loop);
  core_->clients.emplace_back(owner, client);
}

void Connection::remove_notification_client(const void* owner, NotificationClient* client) {
  LoopLock l(core_->loop);
  auto& v = core_->clients;
  v.erase(std::remove(v.begin(), v.end(), std::make_pair(owner, client)), v.end());
  bool still = false;
  for (const auto& e : v) still = still || e.second == client;
  if (!still) wait_not_in_call_locked(client);
}

}  // namespace platform::audio
