/*
 * Callbacks for one-off queries: each sink or non-monitor source record is appended to a Collected
 * list, skipping the end-of-list call, and the server's default sink and source names are copied
 * into a ServerDefaults.
 */
#include "platform/audio/pulse_endpoints.h"

namespace platform::audio {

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

void collect_server(pa_context*, const pa_server_info* i, void* userdata) {
  if (i == nullptr) return;
  auto* d = static_cast<ServerDefaults*>(userdata);
  // A missing name becomes an empty string, meaning no default.
  d->sink = i->default_sink_name != nullptr ? i->default_sink_name : "";
  d->source = i->default_source_name != nullptr ? i->default_source_name : "";
}

}  // namespace platform::audio
