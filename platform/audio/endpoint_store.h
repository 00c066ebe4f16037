#pragma once
// The endpoint store: the format keys written to audio endpoints, kept per endpoint in a file in
// the registry export format below the machine root, one section per endpoint and flow:
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Corvala\Endpoints\Render\<endpoint id>\Properties]
//   "{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0"=hex:fe,ff,02,00,...
//
// Written only by the sampling-rate service (the file is the service's: 0644 in a 0755 folder),
// read by every program. Writes replace the file atomically.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio/core_audio.h"

namespace platform::audio {

std::string endpoint_store_file();  // <root>/var/lib/corvala/endpoints.reg

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx},pid" in lower case, as Windows names property values.
std::string property_value_name(const PropertyKey& key);

// The stored values of one endpoint, by key. Reading a missing or unreadable file gives none.
using StoredValues = std::vector<std::pair<PropertyKey, std::vector<uint8_t>>>;
StoredValues read_endpoint_values(DataFlow flow, std::string_view endpoint_id);
// Replaces or adds the given values of one endpoint, keeping everything else in the file.
// Returns 0 or an errno value.
int write_endpoint_values(DataFlow flow, std::string_view endpoint_id, const StoredValues& values);
// Removes every stored value of one endpoint. Returns 0 or an errno value.
int clear_endpoint_values(DataFlow flow, std::string_view endpoint_id);

}  // namespace platform::audio
