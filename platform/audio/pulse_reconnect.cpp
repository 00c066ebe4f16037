// A sound server that goes away and comes back. The endpoints of the server that went are
// reported not present (and then removed) to every notification client, and the defaults become
// none; the core then tries a new connection on the same loop, first soon, then with longer pauses,
// and when one is up it subscribes again and announces the endpoints and defaults the server has
// now, each as added and active. Enumerators and their registered clients stay with the core, so
// they see all of this without doing anything. Streams of the old connection stay broken: their
// clients get AUDCLNT_E_SERVICE_NOT_RUNNING and the session's disconnection, as on Windows when
// the audio service stops.
#include <pulse/timeval.h>

#include <chrono>
#include <iterator>

#include "platform/audio/pulse_core.h"

namespace platform::audio {

namespace {

constexpr const char* kClientName = "corvala-audio";

// Pauses before each new try after the server went away; the last one repeats.
constexpr std::chrono::milliseconds kReconnectPauses[] = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(250), std::chrono::milliseconds(500),
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};

constexpr auto kSubscribedFacilities = static_cast<pa_subscription_mask_t>(
    PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);

void drop(pa_operation* op) {
  if (op != nullptr) pa_operation_unref(op);
}

void close_context(pa_context* c) {
  pa_context_set_state_callback(c, nullptr, nullptr);
  pa_context_set_subscribe_callback(c, nullptr, nullptr);
  pa_context_disconnect(c);
  pa_context_unref(c);
}

}  // namespace

pa_subscription_mask_t subscribed_facilities() { return kSubscribedFacilities; }

bool PulseCore::open_context_locked() {
  pa_context* made = pa_context_new(pa_threaded_mainloop_get_api(loop), kClientName);
  if (made == nullptr) return false;
  pa_context* old = context;
  context = made;
  if (old != nullptr) close_context(old);
  pa_context_set_state_callback(context, on_state, this);
  pa_context_set_subscribe_callback(context, on_event, this);
  // The server the core was made for (PULSE_SERVER then), never whatever the variable says now.
  return pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

void PulseCore::server_lost_locked() {
  std::vector<std::pair<DataFlow, uint32_t>> known;
  known.reserve(sinks.size() + sources.size());
  for (const auto& [index, info] : sinks) known.emplace_back(DataFlow::Render, index);
  for (const auto& [index, info] : sources) known.emplace_back(DataFlow::Capture, index);
  for (const auto& [flow, index] : known) endpoint_removed_locked(flow, index);
  defaults_seen_locked(ServerDefaults{});
}

void PulseCore::schedule_reconnect_locked() {
  const size_t last = std::size(kReconnectPauses) - 1;
  const auto pause = kReconnectPauses[reconnect_tries < last ? reconnect_tries : last];
  ++reconnect_tries;
  struct timeval at;
  pa_gettimeofday(&at);
  pa_timeval_add(&at, static_cast<pa_usec_t>(std::chrono::microseconds(pause).count()));
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  if (reconnect_timer == nullptr) reconnect_timer = api->time_new(api, &at, on_reconnect_timer, this);
  else api->time_restart(reconnect_timer, &at);
}

void PulseCore::on_reconnect_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* self = static_cast<PulseCore*>(userdata);
  if (self->up) return;
  // A try that fails at once waits for the next pause; one under way reports through on_state.
  if (!self->open_context_locked()) self->schedule_reconnect_locked();
}

void PulseCore::server_back_locked() {
  up = true;
  reconnect_tries = 0;
  drop(pa_context_subscribe(context, kSubscribedFacilities, nullptr, nullptr));
  drop(pa_context_get_sink_info_list(context, on_new_sink, this));
  drop(pa_context_get_source_info_list(context, on_new_source, this));
  drop(pa_context_get_server_info(context, on_server, this));
}

}  // namespace platform::audio
