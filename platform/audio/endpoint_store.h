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

// The store file is read without ever waiting and only when it is a regular file of at most a
// few megabytes (a store holds a few hundred bytes per endpoint): a FIFO, a directory, a device
// or an oversized file at its path is refused, never opened for a blocking read nor read in part.
// Readers then see no stored values (every endpoint mixes at its device's own format) and writers
// leave the file as it is and fail, so that nothing of what is there is lost. A missing file is an
// empty store.

// The stored values of one endpoint, by key. A missing file gives none; so does a file that
// cannot be used, and then `problem` (when given) gets a line naming the file and what is wrong.
using StoredValues = std::vector<std::pair<PropertyKey, std::vector<uint8_t>>>;
StoredValues read_endpoint_values(DataFlow flow, std::string_view endpoint_id, std::string* problem = nullptr);
// Replaces or adds the given values of one endpoint and removes its `removed` keys, keeping
// everything else in the file. Returns 0 or an errno value (EIO for a file that cannot be used).
int write_endpoint_values(DataFlow flow, std::string_view endpoint_id, const StoredValues& values,
                          const std::vector<PropertyKey>& removed = {});
// What keeps the store file from being used, as a line naming it; empty when it can be used (or
// is missing).
std::string endpoint_store_problem();
// Removes every stored value of one endpoint. Returns 0 or an errno value.
int clear_endpoint_values(DataFlow flow, std::string_view endpoint_id);

}  // namespace platform::audio
