/*
 * Answers a sample-rate request for the render or capture endpoint: it tries to bring the default
 * endpoint to kRate48k, then kRate16k, rolling back between tries and retrying a limited number of
 * times. PickDevice opens an attempt, rewrites the format keys when the mix rate is neither rate,
 * and tests the result. Each key's state before its first write is kept in saved_ per flow, tied
 * to the endpoint id. Rollback puts those states back through the audio API, or straight into the
 * endpoint store when the sound server stopped answering; saved_ is emptied at the start and end
 * of each request.
 */
#include "service/format_changer.h"

#include <algorithm>

#include "common/log.h"
#include "platform/audio/endpoint_store.h"
#include "platform/os/clock.h"
#include "service/endpoint_attempt.h"
#include "service/service_namespace.h"

namespace service {

namespace {

const char* flow_text(int flow) { return flow == kFlowCapture ? "Capture" : "Render"; }

}  // namespace

void FormatChanger::save_once(int flow, const std::string& endpoint_id, const platform::audio::PropertyKey& key,
                              const PreviousValue& previous) {
  // try_emplace keeps the first state seen, so later rounds of the same request never overwrite
  // the state from before any write; a different endpoint id discards all that was saved for the
  // flow.
  Saved& s = saved_[flow];
  if (s.endpoint_id != endpoint_id) s = Saved{endpoint_id, {}};
  s.values.try_emplace(platform::audio::property_value_name(key), previous);
}

const PreviousValue* FormatChanger::saved_value(int flow, const platform::audio::PropertyKey& key) const {
  const Saved& s = saved_[flow];
  auto it = s.values.find(platform::audio::property_value_name(key));
  return it == s.values.end() ? nullptr : &it->second;
}

int FormatChanger::process_rcv_data(const ServiceRateRecord& request, ServiceRateRecord* reply) {
  log_msg(ZELTO_DBG_DBG, "Recv:: device = %d", static_cast<int>(request.device));
  int flow;
  if (request.device == kServiceDeviceRender) {
    flow = kFlowRender;
  } else if (request.device == kServiceDeviceCapture) {
    flow = kFlowCapture;
  } else {
    // Any other device value is ignored and reply left untouched.
    return 0;
  }
  const bool speaker = flow == kFlowRender;
  // A store file the platform refuses (not a regular file, or far too large) is neither read nor
  // written: the request goes on with the endpoints' own formats and fails where it would have to
  // write. Say why, once per request.
  if (const std::string problem = platform::audio::endpoint_store_problem(); !problem.empty()) {
    LOG_ERR("Endpoint store not used: %s\n", problem.c_str());
  }
  // Emptied so states saved in an earlier request are never restored into this one.
  saved_[0] = Saved{};
  saved_[1] = Saved{};
  const platform::audio::ServerWaitBudget server_budget(kRequestServerWait, kRequestServerBudget);

  // Each round tries kRate48k, rolls back, tries kRate16k, rolls back, then pauses and retries
  // while retries < kFormatChangeRetries; with a limit of 2, retries 0 and 1 continue and the
  // third round ends in the failure reply.
  for (int retries = 0;; ++retries) {
    if (PickDevice(flow, kRate48k) >= 0) {
      reply->device = request.device;
      reply->freq = kRate48k;
      reply->ack = kServiceAckDone;
      if (speaker) {
        log_msg(ZELTO_DBG_WRN, "Speaker Sampling Freq set to %dKHz\n", static_cast<int>(kRate48k));
      } else {
        log_msg(ZELTO_DBG_WRN, "Mic Sampling Freq set to %dKHz\n", static_cast<int>(kRate48k));
      }
      break;
    }
    if (speaker) {
      LOG_ERR("*** Default Speaker does not support 48KHZ sampling freq.***\n");
      log_msg(ZELTO_DBG_WRN, "Rollback the sampling freq.\n");
    } else {
      LOG_ERR("Rollback the sampling freq.\n");
    }
    // The rollback's result is not checked; the next try runs either way.
    rollback_sampling_freq(flow);
    log_msg(ZELTO_DBG_WRN, "Try for 16KHz \n");

    if (PickDevice(flow, kRate16k) >= 0) {
      reply->device = request.device;
      reply->freq = kRate16k;
      reply->ack = kServiceAckDone;
      break;
    }
    if (speaker) {
      LOG_ERR("*** Default speakers does not support 16KHZ sampling freq.also*** Use another headset ***\n");
    } else {
      LOG_ERR("*** Default speakers does not support 16KHZ sampling freq.also*** Use another headset ***");
    }
    log_msg(ZELTO_DBG_WRN, "Rollback the sampling freq.\n");
    rollback_sampling_freq(flow);

    if (retries < kFormatChangeRetries) {
      if (speaker) {
        log_msg(ZELTO_DBG_WRN, "retry_count = %d\n", retries + 1);
      } else {
        log_msg(ZELTO_DBG_WRN, "retry_count = %d", retries + 1);
      }
      platform::sleep_ms(speaker ? kSpeakerRetryPauseMs : kMicRetryPauseMs);
      continue;
    }
    reply->device = request.device;
    // A failed request is answered with freq 0 and the failed ack.
    reply->freq = 0;
    reply->ack = kServiceAckFailed;
    break;
  }
  if (server_budget.ran_out()) {
    LOG_ERR(
        "The sound server did not answer in time (%d ms for a call, %d ms for the request); the request is "
        "answered as a failure\n",
        static_cast<int>(kRequestServerWait.count()), static_cast<int>(kRequestServerBudget.count()));
  }
  saved_[0] = Saved{};
  saved_[1] = Saved{};
  return 0;
}

// 1 when the endpoint ends up working at rate, otherwise a negative code; an endpoint whose name
// matches kDeskPhoneEndpointName is refused outright.
Hresult FormatChanger::PickDevice(int flow, uint32_t rate) {
  EndpointAttempt a(__func__, flow);
  if (Hresult hr = a.open(EndpointAttempt::Order::StoreFirst); hr != kAttemptOpened) return hr;
  if (a.is_desk_phone()) {
    LOG_ERR("Do not use Corvala DeskPhone as default device\n");
    return platform::audio::kEFail;
  }
  if (Hresult hr = a.read_mix_format(7); hr < 0) return hr;

  a.log_details("Query: %s device details\n", flow_text(flow));

  const uint32_t mix_rate = a.mix().samples_per_sec;
  // Keys are written only when the mix rate is neither supported rate, so a mix already at the
  // other rate, e.g. kRate16k when rate is kRate48k, reaches the rate check below unchanged and
  // fails it.
  if (mix_rate != kRate16k && mix_rate != kRate48k) {
    // May be empty for the channel count, in which case only value A is written.
    const std::optional<ImageChoice> images = choose_images(rate, a.mix().channels);
    KeyWriter writer{a, [&](const platform::audio::PropertyKey& key, const PreviousValue& previous) {
                       save_once(flow, a.endpoint_id(), key, previous);
                     }};
    if (Hresult hr = writer.rewrite_for(images); hr < 0) return hr;
  }

  if (Hresult hr = a.read_mix_format(10); hr < 0) return hr;
  a.log_details("After set: %s device details\n", flow_text(flow));

  Hresult hr = a.test_initialize();
  if (hr == platform::audio::kAudclntEUnsupportedFormat || hr == platform::audio::kAudclntEEndpointCreateFailed) {
    LOG_ERR("%d AUDCLNT_E_UNSUPPORTED_FORMAT, GetLastError: 0x%X\n", static_cast<int>(rate), static_cast<unsigned>(hr));
    return hr;
  }
  if (hr < 0) return hr;
  if (a.mix().samples_per_sec != rate) {
    // The endpoint works, but not at the rate the client needs: the format keys could not be
    // switched (an endpoint of more than two channels, or keys that would not take the image).
    LOG_ERR("%d AUDCLNT_E_UNSUPPORTED_FORMAT, GetLastError: 0x%X\n", static_cast<int>(rate),
            static_cast<unsigned>(platform::audio::kAudclntEUnsupportedFormat));
    return platform::audio::kAudclntEUnsupportedFormat;
  }
  return 1;
}

Hresult FormatChanger::rollback_sampling_freq(int flow) {
  const Hresult hr = rollback_through_server(flow);
  // The store is written directly only when the server call failed and this thread's wait budget
  // ran out.
  if (hr < 0 && platform::audio::ServerWaitBudget::ran_out_on_this_thread()) restore_in_store(flow);
  return hr;
}

void FormatChanger::restore_in_store(int flow) {
  const Saved& s = saved_[flow];
  // Nothing was saved for this flow in this request.
  if (s.endpoint_id.empty()) return;
  const platform::audio::DataFlow data_flow =
      flow == kFlowCapture ? platform::audio::DataFlow::Capture : platform::audio::DataFlow::Render;
  platform::audio::StoredValues present = platform::audio::read_endpoint_values(data_flow, s.endpoint_id);
  platform::audio::StoredValues put;
  std::vector<platform::audio::PropertyKey> removed;
  // Only keys both present in the store and saved are handled: one with no stored value before is
  // removed, otherwise the saved bytes are copied over the start of the present bytes, keeping any
  // tail; a present value shorter than the saved bytes is left alone.
  for (auto& [key, bytes] : present) {
    const PreviousValue* previous = saved_value(flow, key);
    if (previous == nullptr) continue;
    if (!previous->stored) {
      removed.push_back(key);
    } else if (bytes.size() >= previous->bytes.size()) {
      std::copy(previous->bytes.begin(), previous->bytes.end(), bytes.begin());
      put.emplace_back(key, bytes);
    }
  }
  const int err = platform::audio::write_endpoint_values(data_flow, s.endpoint_id, put, removed);
  log_msg(ZELTO_DBG_WRN, "Rollback of \"%s\" made in the endpoint store alone, the sound server not answering: %s\n",
          s.endpoint_id.c_str(), err == 0 ? "done" : "failed");
}

Hresult FormatChanger::rollback_through_server(int flow) {
  EndpointAttempt a("rollback_sampling_freq", flow);
  if (Hresult hr = a.open(EndpointAttempt::Order::ClientFirst); hr != kAttemptOpened) return hr;
  if (a.is_desk_phone()) {
    LOG_ERR("Exited due to invalid default device\n");
    return kRollbackInvalidDevice;
  }
  const Saved& s = saved_[flow];
  // If the default device is no longer the endpoint written earlier, that other endpoint is left
  // as it is.
  if (!s.endpoint_id.empty() && s.endpoint_id != a.endpoint_id()) {
    log_msg(ZELTO_DBG_WRN, "Rollback skipped: the default %s device is no longer \"%s\"\n", flow_text(flow),
            s.endpoint_id.c_str());
    return kRollbackSkipped;
  }
  if (Hresult hr = a.read_mix_format(2); hr < 0) return hr;

  // No save callback: restoring writes keys but must not record new previous states.
  KeyWriter writer{a, nullptr};
  if (Hresult hr = writer.restore([&](const platform::audio::PropertyKey& key) { return saved_value(flow, key); });
      hr < 0) {
    return hr;
  }

  if (Hresult hr = a.read_mix_format(6); hr < 0) return hr;
  a.log_details_after_rollback(flow_text(flow));
  return 1;
}

}  // namespace service
