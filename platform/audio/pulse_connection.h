#pragma once
// The process's link to the sound server: one libpulse threaded main loop and context, the
// endpoint lists the server announces, and the dispatcher thread on which notification and
// session callbacks run. Private to platform/audio.
//
// Locking: everything below that is marked "loop lock" is guarded by the main loop's own lock,
// which the loop thread holds while it runs libpulse callbacks and which other threads take
// through LoopLock. Waits for the server never hold it.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio/core_audio.h"

namespace platform::audio {

// How long a call waits for the server's answer before it gives up.
constexpr std::chrono::milliseconds kServerReplyTimeout{3000};

// Every wait of this layer for the server's answer, bounded by kServerReplyTimeout and by the
// calling thread's ServerWaitBudget (platform/audio/server_wait.h) when it has one.
class ServerWait {
 public:
  // Waits for `answered`; false when the bound passed first.
  static bool wait(std::binary_semaphore& answered);
  // False when the thread's budget ran out (the server is taken as hung): the call then fails at
  // once instead of asking.
  static bool may_wait();
};

// What the server says about one sink or source.
struct EndpointInfo {
  DataFlow flow = DataFlow::Render;
  std::string id;
  uint32_t index = PA_INVALID_INDEX;
  std::string description;
  std::vector<std::pair<std::string, std::string>> properties;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// The endpoint's own sample spec and channel map as an extensible format (nullopt for a sample
// format that has no such form).
std::optional<WaveFormat> format_of_spec(const pa_sample_spec& spec, const pa_channel_map& map);
uint32_t channel_mask_of(const pa_channel_map& map);

class PulseCore;

class Connection {
 public:
  // The process-wide connection: the existing one while it is up and PULSE_SERVER is unchanged,
  // else a new one. kAudclntEServiceNotRunning when no server answers.
  static Hresult get(std::shared_ptr<Connection>* out);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool up() const;
  pa_threaded_mainloop* loop() const;
  pa_context* context() const;

  // Server queries, each bounded by kServerReplyTimeout (and the thread's ServerWaitBudget). kENotFound when the server
  // has no such endpoint, kAudclntEServiceNotRunning when it does not answer.
  Hresult list(DataFlow flow, std::vector<EndpointInfo>* out);
  Hresult find(DataFlow flow, std::string_view id, EndpointInfo* out);
  Hresult find_any(std::string_view id, EndpointInfo* out);
  // Endpoints that went away while this connection watched (the last the server said of them).
  Hresult find_gone(std::string_view id, EndpointInfo* out);
  std::vector<EndpointInfo> gone(DataFlow flow);
  Hresult default_id(DataFlow flow, std::string* out);
  Hresult set_default(DataFlow flow, const std::string& id);
  // The friendly name of an endpoint by the naming rule the connection was made with.
  std::string friendly_name(const EndpointInfo& info) const;

  // Runs `start` under the loop lock; the operation it returns is waited for (bounded). The
  // operation's own callbacks store their results before it completes. False when the operation
  // could not be started, was cancelled or timed out.
  bool run(const std::function<pa_operation*()>& start);

  // Dispatcher: `item` runs on the connection's dispatcher thread, after the items posted before.
  // Call with the loop lock held (from libpulse callbacks) or through post_unlocked.
  void post_locked(std::function<void()> item);
  void post(std::function<void()> item);
  // Calls `call` on the dispatcher thread unless `still_registered` (checked under the loop lock
  // just before) says the target was unregistered; marks `target` as in call meanwhile.
  void call_registered(const void* target, const std::function<bool()>& still_registered,
                       const std::function<void()>& call);
  // With the loop lock held: waits until no call of `target` runs (unless the caller is that
  // call's own thread).
  void wait_not_in_call_locked(const void* target);

  // Endpoint notification clients (loop lock inside).
  void add_notification_client(const void* owner, NotificationClient* client);
  void remove_notification_client(const void* owner, NotificationClient* client);

 private:
  Connection() = default;
  Hresult connect(const std::string& server, EndpointNamingRule rule);
  friend class PulseCore;

  std::shared_ptr<PulseCore> core_;
  std::thread dispatcher_;
};

// Takes the main loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

Hresult make_audio_client(std::shared_ptr<Connection> conn, DataFlow flow, const std::string& id,
                          std::shared_ptr<AudioClient>* out);

}  // namespace platform::audio
