#pragma once
// The state behind a Connection: libpulse's main loop and context, the endpoints and defaults the
// server announced, the notification clients, and the dispatcher's queue. Private to
// platform/audio.
//
// Locking: the members marked "loop lock" are guarded by the main loop's own lock (LoopLock); the
// static callbacks run on the loop thread, which holds it.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio/pulse_connection.h"
#include "platform/audio/pulse_endpoints.h"

namespace platform::audio {

// What the core subscribes to on every connection: sinks, sources and the server's defaults.
pa_subscription_mask_t subscribed_facilities();

class PulseCore {
 public:
  ~PulseCore();

  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::string server;
  EndpointNamingRule rule;
  std::atomic<bool> up{false};
  std::atomic<bool> connect_answered{false};
  std::binary_semaphore connect_done{0};

  // Loop lock. Once the first connection is made the core watches the server: when it goes away
  // the endpoints it announced are reported gone, and the core connects again with a growing
  // pause between tries, announcing the endpoints of the server that comes back.
  bool watching = false;
  pa_time_event* reconnect_timer = nullptr;
  size_t reconnect_tries = 0;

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

  void post_locked(std::function<void()> item);
  void notify_locked(std::function<void(NotificationClient*)> fn);
  // On the dispatcher thread.
  void deliver(const std::function<void(NotificationClient*)>& fn);
  void call_registered(const void* target, const std::function<bool()>& still_registered,
                       const std::function<void()>& call);

  // What the server announces, cached and passed on to the notification clients.
  void endpoint_added_locked(EndpointInfo info);
  void endpoint_removed_locked(DataFlow flow, uint32_t index);
  bool is_cached_source(const std::string& name) const;
  void defaults_seen_locked(const ServerDefaults& now);

  // A new context on the loop with the core's callbacks, asked to connect; false when it could not
  // even be asked. The context in use is replaced only by a new one, never left empty.
  bool open_context_locked();
  // The server went away (pulse_reconnect.cpp): its endpoints go, a new connection is tried.
  void server_lost_locked();
  void schedule_reconnect_locked();
  static void on_reconnect_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);
  // A new connection is up: subscribe and announce what the server has.
  void server_back_locked();

  // libpulse callbacks: the context's state and events, and the answers they ask for.
  static void on_state(pa_context* c, void* userdata);
  static void on_new_sink(pa_context*, const pa_sink_info* i, int eol, void* userdata);
  static void on_new_source(pa_context*, const pa_source_info* i, int eol, void* userdata);
  static void on_server(pa_context*, const pa_server_info* i, void* userdata);
  static void on_event(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* userdata);
  // The first listing when the connection is made.
  static void on_list_sink(pa_context*, const pa_sink_info* i, int eol, void* userdata);
  static void on_list_source(pa_context*, const pa_source_info* i, int eol, void* userdata);
  static void on_list_server(pa_context*, const pa_server_info* i, void* userdata);

  // The dispatcher thread's loop; `keep` holds the core while it runs.
  void dispatch(const std::shared_ptr<PulseCore>& keep);
};

}  // namespace platform::audio
