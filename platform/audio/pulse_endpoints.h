#pragma once
// Endpoints as the sound server describes them: its sink and source records turned into
// EndpointInfo, and the callbacks that collect them (and the server's defaults) for a query.
// Private to platform/audio.
#include <pulse/pulseaudio.h>

#include <string>
#include <vector>

#include "platform/audio/pulse_connection.h"

namespace platform::audio {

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

// A source that monitors a sink is no endpoint of its own.
inline bool is_endpoint(const pa_source_info& i) { return i.monitor_of_sink == PA_INVALID_INDEX; }

// Results of a list or lookup, filled on the loop thread.
struct Collected {
  DataFlow flow;
  std::vector<EndpointInfo> items;
};

void collect_sink(pa_context*, const pa_sink_info* i, int eol, void* userdata);
void collect_source(pa_context*, const pa_source_info* i, int eol, void* userdata);

struct ServerDefaults {
  std::string sink;
  std::string source;
};

void collect_server(pa_context*, const pa_server_info* i, void* userdata);

}  // namespace platform::audio
