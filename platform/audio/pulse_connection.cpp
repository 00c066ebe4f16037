#include "platform/audio/pulse_connection.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <pthread.h>

namespace platform::audio {

namespace {

constexpr const char* kClientName = "corvala-audio";
// Thread names as ps and debuggers show them (at most 15 characters).
constexpr const char* kLoopThreadName = "audio-server";
constexpr const char* kDispatcherThreadName = "audio-events";
constexpr const char* kServerVariable = "PULSE_SERVER";
constexpr Role kAllRoles[] = {Role::Console, Role::Multimedia, Role::Communications};

struct SpeakerOfPosition {
  pa_channel_position_t position;
  uint32_t speaker;
};
constexpr SpeakerOfPosition kSpeakers[] = {
    {PA_CHANNEL_POSITION_MONO, kSpeakerFrontCenter},
    {PA_CHANNEL_POSITION_FRONT_LEFT, kSpeakerFrontLeft},
    {PA_CHANNEL_POSITION_FRONT_RIGHT, kSpeakerFrontRight},
    {PA_CHANNEL_POSITION_FRONT_CENTER, kSpeakerFrontCenter},
    {PA_CHANNEL_POSITION_LFE, kSpeakerLowFrequency},
    {PA_CHANNEL_POSITION_REAR_LEFT, kSpeakerBackLeft},
    {PA_CHANNEL_POSITION_REAR_RIGHT, kSpeakerBackRight},
    {PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, kSpeakerFrontLeftOfCenter},
    {PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER, kSpeakerFrontRightOfCenter},
    {PA_CHANNEL_POSITION_REAR_CENTER, kSpeakerBackCenter},
    {PA_CHANNEL_POSITION_SIDE_LEFT, kSpeakerSideLeft},
    {PA_CHANNEL_POSITION_SIDE_RIGHT, kSpeakerSideRight},
    {PA_CHANNEL_POSITION_TOP_CENTER, kSpeakerTopCenter},
    {PA_CHANNEL_POSITION_TOP_FRONT_LEFT, kSpeakerTopFrontLeft},
    {PA_CHANNEL_POSITION_TOP_FRONT_CENTER, kSpeakerTopFrontCenter},
    {PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, kSpeakerTopFrontRight},
    {PA_CHANNEL_POSITION_TOP_REAR_LEFT, kSpeakerTopBackLeft},
    {PA_CHANNEL_POSITION_TOP_REAR_CENTER, kSpeakerTopBackCenter},
    {PA_CHANNEL_POSITION_TOP_REAR_RIGHT, kSpeakerTopBackRight},
};

// How each server sample format is presented: container bits, valid bits, float or integer.
struct FormatOfSample {
  pa_sample_format_t sample;
  uint16_t bits;
  uint16_t valid_bits;
  bool is_float;
};
constexpr FormatOfSample kSampleFormats[] = {
    {PA_SAMPLE_U8, 8, 8, false},           {PA_SAMPLE_ALAW, 16, 16, false},
    {PA_SAMPLE_ULAW, 16, 16, false},       {PA_SAMPLE_S16LE, 16, 16, false},
    {PA_SAMPLE_S16BE, 16, 16, false},      {PA_SAMPLE_FLOAT32LE, 32, 32, true},
    {PA_SAMPLE_FLOAT32BE, 32, 32, true},   {PA_SAMPLE_S32LE, 32, 32, false},
    {PA_SAMPLE_S32BE, 32, 32, false},      {PA_SAMPLE_S24LE, 24, 24, false},
    {PA_SAMPLE_S24BE, 24, 24, false},      {PA_SAMPLE_S24_32LE, 32, 24, false},
    {PA_SAMPLE_S24_32BE, 32, 24, false},
};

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

std::string server_variable() {
  const char* v = std::getenv(kServerVariable);
  return v == nullptr ? std::string() : std::string(v);
}

template <class Info>
EndpointInfo endpoint_of(DataFlow flow, const Info& i) {
  EndpointInfo e;
  e.flow = flow;
  e.id = i.name != nullptr ? i.name : "";
  e.index = i.index;
  e.description = i.description != nullptr ? i.description : "";
  e.spec = i.sample_spec;
  e.map = i.channel_map;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(i.proplist, &state)) {
    const char* value = pa_proplist_gets(i.proplist, key);
    if (value != nullptr) e.properties.emplace_back(key, value);
  }
  return e;
}

bool is_endpoint(const pa_source_info& i) { return i.monitor_of_sink == PA_INVALID_INDEX; }

// Results of a list or lookup, filled on the loop thread.
struct Collected {
  DataFlow flow;
  std::vector<EndpointInfo> items;
};

void collect_sink(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
  if (eol != 0 || i == nullptr) return;
  auto* c = static_cast<Collected*>(userdata);
  c->items.push_back(endpoint_of(DataFlow::Render, *i));
}

void collect_source(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  if (eol != 0 || i == nullptr || !is_endpoint(*i)) return;
  auto* c = static_cast<Collected*>(userdata);
  c->items.push_back(endpoint_of(DataFlow::Capture, *i));
}

struct ServerDefaults {
  std::string sink;
  std::string source;
};

void collect_server(pa_context*, const pa_server_info* i, void* userdata) {
  if (i == nullptr) return;
  auto* d = static_cast<ServerDefaults*>(userdata);
  d->sink = i->default_sink_name != nullptr ? i->default_sink_name : "";
  d->source = i->default_source_name != nullptr ? i->default_source_name : "";
}

}  // namespace

// ---- formats ------------------------------------------------------------------------------------

uint32_t channel_mask_of(const pa_channel_map& map) {
  uint32_t mask = 0;
  for (unsigned c = 0; c < map.channels; ++c) {
    for (const SpeakerOfPosition& s : kSpeakers) {
      if (s.position == map.map[c]) mask |= s.speaker;
    }
  }
  return mask;
}

std::optional<WaveFormat> format_of_spec(const pa_sample_spec& spec, const pa_channel_map& map) {
  for (const FormatOfSample& f : kSampleFormats) {
    if (f.sample != spec.format) continue;
    WaveFormat w = make_extensible(spec.rate, spec.channels, f.bits, channel_mask_of(map),
                                   f.is_float ? kSubtypeIeeeFloat : kSubtypePcm);
    w.valid_bits_per_sample = f.valid_bits;
    return w;
  }
  return std::nullopt;
}

// ---- the core: loop, context, caches, dispatcher queue ----------------------------------------

class PulseCore {
 public:
  ~PulseCore() {
    if (loop == nullptr) return;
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

  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::string server;
  EndpointNamingRule rule;
  std::atomic<bool> up{false};
  std::atomic<bool> connect_answered{false};
  std::binary_semaphore connect_done{0};

  // Loop lock.
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  const void* in_call = nullptr;
  std::thread::id dispatcher_id;
  std::vector<std::pair<const void*, NotificationClient*>> clients;
  std::map<uint32_t, EndpointInfo> sinks;    // by index, endpoints only
  std::map<uint32_t, EndpointInfo> sources;  // by index, monitors left out
  // Endpoints that went away while this connection watched, by id: their objects and properties
  // stay readable, as a Windows endpoint that is no longer present keeps its properties.
  std::map<std::string, EndpointInfo> gone;
  ServerDefaults defaults;

  void post_locked(std::function<void()> item) {
    queue.push_back(std::move(item));
    pa_threaded_mainloop_signal(loop, 0);
  }

  static void on_state(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseCore*>(userdata);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        self->up = true;
        if (!self->connect_answered.exchange(true)) self->connect_done.release();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->up = false;
        if (!self->connect_answered.exchange(true)) self->connect_done.release();
        break;
      default:
        break;
    }
  }

  void notify_locked(std::function<void(NotificationClient*)> fn) {
    post_locked([this, fn = std::move(fn)] { deliver(fn); });
  }

  // On the dispatcher thread.
  void deliver(const std::function<void(NotificationClient*)>& fn) {
    std::vector<std::pair<const void*, NotificationClient*>> snapshot;
    {
      LoopLock l(loop);
      snapshot = clients;
    }
    for (const auto& entry : snapshot) {
      call_registered(
          entry.second,
          [&] { return std::find(clients.begin(), clients.end(), entry) != clients.end(); },
          [&] { fn(entry.second); });
    }
  }

  void call_registered(const void* target, const std::function<bool()>& still_registered,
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

  void endpoint_added_locked(EndpointInfo info) {
    auto& cache = info.flow == DataFlow::Render ? sinks : sources;
    if (cache.count(info.index) != 0) return;
    const std::string name = info.id;
    gone.erase(name);
    cache[info.index] = std::move(info);
    notify_locked([name](NotificationClient* c) {
      c->OnDeviceAdded(name);
      c->OnDeviceStateChanged(name, kDeviceStateActive);
    });
  }

  void endpoint_removed_locked(DataFlow flow, uint32_t index) {
    auto& cache = flow == DataFlow::Render ? sinks : sources;
    auto it = cache.find(index);
    if (it == cache.end()) return;
    std::string name = it->second.id;
    gone[name] = std::move(it->second);
    cache.erase(it);
    notify_locked([name](NotificationClient* c) {
      c->OnDeviceStateChanged(name, kDeviceStateNotPresent);
      c->OnDeviceRemoved(name);
    });
  }

  bool is_cached_source(const std::string& name) const {
    for (const auto& [index, info] : sources) {
      if (info.id == name) return true;
    }
    return false;
  }

  void defaults_seen_locked(const ServerDefaults& now) {
    struct Change {
      DataFlow flow;
      std::string id;
    };
    std::vector<Change> changes;
    if (now.sink != defaults.sink) changes.push_back({DataFlow::Render, now.sink});
    if (now.source != defaults.source) {
      // A monitor as default is no endpoint: the flow then has none.
      changes.push_back({DataFlow::Capture, is_cached_source(now.source) ? now.source : std::string()});
    }
    defaults = now;
    for (const Change& ch : changes) {
      notify_locked([ch](NotificationClient* c) {
        for (Role role : kAllRoles) c->OnDefaultDeviceChanged(ch.flow, role, ch.id);
      });
    }
  }

  static void on_new_sink(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
    if (eol != 0 || i == nullptr) return;
    static_cast<PulseCore*>(userdata)->endpoint_added_locked(endpoint_of(DataFlow::Render, *i));
  }

  static void on_new_source(pa_context*, const pa_source_info* i, int eol, void* userdata) {
    if (eol != 0 || i == nullptr || !is_endpoint(*i)) return;
    static_cast<PulseCore*>(userdata)->endpoint_added_locked(endpoint_of(DataFlow::Capture, *i));
  }

  static void on_server(pa_context*, const pa_server_info* i, void* userdata) {
    if (i == nullptr) return;
    ServerDefaults now;
    collect_server(nullptr, i, &now);
    static_cast<PulseCore*>(userdata)->defaults_seen_locked(now);
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* userdata) {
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
    if (op != nullptr) pa_operation_unref(op);
  }

  static void on_list_sink(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
    if (eol != 0 || i == nullptr) return;
    static_cast<PulseCore*>(userdata)->sinks[i->index] = endpoint_of(DataFlow::Render, *i);
  }

  static void on_list_source(pa_context*, const pa_source_info* i, int eol, void* userdata) {
    if (eol != 0 || i == nullptr || !is_endpoint(*i)) return;
    static_cast<PulseCore*>(userdata)->sources[i->index] = endpoint_of(DataFlow::Capture, *i);
  }

  static void on_list_server(pa_context*, const pa_server_info* i, void* userdata) {
    collect_server(nullptr, i, &static_cast<PulseCore*>(userdata)->defaults);
  }

  void dispatch(const std::shared_ptr<PulseCore>& keep) {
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
};

// Waits for one operation: completed (its callbacks ran) or cancelled.
namespace {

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

// ---- Connection -------------------------------------------------------------------------------

Hresult Connection::get(std::shared_ptr<Connection>* out) {
  const std::string server = server_variable();
  EndpointNamingRule rule;
  {
    std::lock_guard<std::mutex> guard(global().lock);
    std::shared_ptr<Connection> current = global().current.lock();
    if (current && current->up() && global().server == server) {
      *out = std::move(current);
      return kSOk;
    }
    rule = global().rule;
  }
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
  c.context = pa_context_new(pa_threaded_mainloop_get_api(c.loop), kClientName);
  if (c.context == nullptr) return kEOutOfMemory;
  pa_context_set_state_callback(c.context, PulseCore::on_state, &c);
  pa_context_set_subscribe_callback(c.context, PulseCore::on_event, &c);
  if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return kAudclntEServiceNotRunning;
  }
  if (pa_threaded_mainloop_start(c.loop) < 0) return kEFail;
  if (!c.connect_done.try_acquire_for(kServerReplyTimeout) || !c.up) return kAudclntEServiceNotRunning;
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                        PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  const bool ok =
      run([&] { return pa_context_subscribe(c.context, mask, nullptr, nullptr); }) &&
      run([&] { return pa_context_get_sink_info_list(c.context, PulseCore::on_list_sink, &c); }) &&
      run([&] { return pa_context_get_source_info_list(c.context, PulseCore::on_list_source, &c); }) &&
      run([&] { return pa_context_get_server_info(c.context, PulseCore::on_list_server, &c); });
  if (!ok) return kAudclntEServiceNotRunning;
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
  bool answered = wait.done.try_acquire_for(kServerReplyTimeout);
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
  pa_context* ctx = context();
  const bool ok = run([&] {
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
  pa_context* ctx = context();
  const bool ok = run([&] {
    return flow == DataFlow::Render
               ? pa_context_get_sink_info_by_name(ctx, name.c_str(), collect_sink, &c)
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
  pa_context* ctx = context();
  if (!run([&] { return pa_context_get_server_info(ctx, collect_server, &d); })) {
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
  pa_context* ctx = context();
  const bool ok = run([&] {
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
