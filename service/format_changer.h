#pragma once
// The default-endpoint format changer: on a request it tries to switch the default render or
// capture endpoint of the console role to 48 kHz, failing that to 16 kHz, by rewriting the format
// keys in the endpoint's property store, and tests the result by initialising an audio client with
// the resulting mix format. A failed attempt is rolled back.
//
// The previous value of every key the changer writes is saved once per request, together with the
// endpoint it belongs to, and each key is restored from its own saved value; a key that had no
// stored value before the request has none after a rollback (it is removed, not written with the
// value the endpoint showed, which would pin the endpoint to that format after its device
// changes). A rollback finds the default endpoint changed and then leaves the new one alone. An attempt counts as a
// success only when the mix format afterwards has the requested rate.
//
// A rollback that cannot reach the sound server because it hung during the request puts the saved
// values back into the endpoint store directly, by the endpoint's id: whatever a request wrote is
// undone when the request fails, even when the server stops answering halfway through it.
//
// Runs on the service's worker thread only; the saved values live from the first write of a
// request to its end.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/service_rate_record.h"
#include "platform/audio/core_audio.h"
#include "platform/audio/server_wait.h"
#include "service/endpoint_attempt.h"
#include "service/service_namespace.h"

namespace service {

using platform::audio::Hresult;

constexpr int kFlowRender = 0;
constexpr int kFlowCapture = 1;

// Four passes at most (the first and three retries), with a pause between passes.
constexpr int kFormatChangeRetries = 3;
constexpr uint32_t kSpeakerRetryPauseMs = 2000;
constexpr uint32_t kMicRetryPauseMs = 500;
// How long the calls of one request may wait for the sound server: each wait at most
// kRequestServerWait, all of them together at most kRequestServerBudget. A healthy server answers
// a call in milliseconds and a whole request, four failed passes included, in about a second on a
// machine busy with other work; a wait that runs out means the server is hung, and every later
// call of the request fails at once. So the longest request, the speaker's four failed passes with
// 6 s of pauses, ends after about 8 s when the server hangs and after at most 9 s when it answers
// every call but ever so slowly: within Norvex's 10 s wait for the reply, and within the service
// manager's stop time-out (packaging/corvzeltosrv.service).
constexpr std::chrono::milliseconds kRequestServerWait{2000};
constexpr std::chrono::milliseconds kRequestServerBudget{3000};
// The test initialisation: shared mode, event callback and no persistence, a 30 ms buffer.
constexpr uint32_t kTestStreamFlags =
    platform::audio::kStreamFlagsEventCallback | platform::audio::kStreamFlagsNoPersist;
constexpr int64_t kTestBufferDuration = 30 * platform::audio::kHundredNsPerMs;
// The phone's own endpoints carry this in their friendly name; they are never switched.
inline constexpr const char* kDeskPhoneEndpointName = "Corvala DeskPhone";
// Rollback's result when the default endpoint is the phone's own.
constexpr Hresult kRollbackInvalidDevice = -1;
// Rollback's result when the default endpoint is no longer the one whose values were saved.
constexpr Hresult kRollbackSkipped = 0;

class FormatChanger {
 public:
  // Fills the zeroed reply for the request; result 0.
  int process_rcv_data(const ServiceRateRecord& request, ServiceRateRecord* reply);

  // One attempt on the flow's default endpoint at `rate`: 1 when the endpoint works at that rate
  // afterwards, E_FAIL for the phone's own endpoint, otherwise the failing step's code.
  Hresult PickDevice(int flow, uint32_t rate);
  // Writes the saved previous values back: 1, kRollbackInvalidDevice, kRollbackSkipped or the
  // failing step's code.
  Hresult rollback_sampling_freq(int flow);

 private:
  struct Saved {
    std::string endpoint_id;
    // Previous state per key (keys compare by their value name).
    std::map<std::string, PreviousValue> values;
  };
  void save_once(int flow, const std::string& endpoint_id, const platform::audio::PropertyKey& key,
                 const PreviousValue& previous);
  const PreviousValue* saved_value(int flow, const platform::audio::PropertyKey& key) const;
  // The rollback's steps through the sound server.
  Hresult rollback_through_server(int flow);
  // Puts the flow's saved values back in the endpoint store without the sound server.
  void restore_in_store(int flow);

  Saved saved_[2];
};

}  // namespace service
