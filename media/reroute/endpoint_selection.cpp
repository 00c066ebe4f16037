// PickDevice and Norvex's wave-format lines.
#include <string>

#include "common/log.h"
#include "common/service_rate_record.h"
#include "media/media_namespace.h"
#include "media/reroute/endpoint_selection.h"
#include "media/reroute/service_client.h"
#include "softdev/soft_device.h"

namespace zelto::media {

namespace pa = platform::audio;

namespace {

// Only these two rates are accepted; an endpoint at any other rate makes PickDevice ask the
// service to switch it.
constexpr uint32_t kRateWideband = 16000;
constexpr uint32_t kRateFullband = 48000;
// The pick ends with a failure when the endpoint hands back no property store at all.
constexpr Hresult kNoPropertyStore = pa::kEFail;
// Sixty-three dots around the format details.
constexpr const char* kSeparatorLine = "...............................................................\n";

bool usable_rate(uint32_t rate) { return rate == kRateWideband || rate == kRateFullband; }

const char* flow_word(int flow) { return flow == kCaptureFlow ? "Capture" : "Render"; }

}  // namespace

// Each row pairs a field's text with its log level: the channel, rate and bit-depth lines log at
// the warning level, the others at info or debug.
const WaveFormatLogTable kNorvexWaveFormatLines{{
    {"wformatTag\t\t0x%08x\n", ZELTO_DBG_DBG},
    {"Channels\t\t%d\n", ZELTO_DBG_WRN},
    {"SamplesPerSec\t%d\n", ZELTO_DBG_WRN},
    {"AvgBytesPerSec\t%d\n", ZELTO_DBG_DBG},
    {"BlockAlign\t\t%d\n", ZELTO_DBG_INFO},
    {"BitsPerSample\t%d\n", ZELTO_DBG_WRN},
    {"cbSize\t\t\t%d\n", ZELTO_DBG_DBG},
}};

void print_wave_format(const pa::WaveFormat& format) { print_wave_format(format, kNorvexWaveFormatLines); }

// A substring match anywhere in the friendly name, so a name that merely contains the mark among
// other words still counts as the emulated device's.
bool is_deskphone_endpoint_name(std::string_view friendly_name) {
  return friendly_name.find(kDeskPhoneNameMark) != std::string_view::npos;
}

int32_t PickDevice(std::shared_ptr<pa::Device>* device, std::shared_ptr<pa::AudioClient>* audio_client,
                   pa::WaveFormat* mix_format, int flow, int32_t* rate, SoftDevice& sd) {
  // A null output returns before anything is touched, so in that case no output is cleared.
  if (device == nullptr || audio_client == nullptr || mix_format == nullptr || rate == nullptr) return pa::kEPointer;
  // The outputs are emptied first, so every failing return below leaves them empty without
  // clearing them again.
  device->reset();
  audio_client->reset();
  *mix_format = pa::WaveFormat{};
  *rate = 0;

  // Everything acquired below is released on every path when these go out of scope.
  std::shared_ptr<pa::DeviceEnumerator> enumerator;
  Hresult hr = pa::create_device_enumerator(&enumerator);
  if (pa::failed(hr)) {
    LOG_ERR("Unable to instantiate device enumerator: %x\n", static_cast<unsigned>(hr));
    return hr;
  }
  std::shared_ptr<pa::Device> endpoint;
  // The console role's default endpoint; any flow other than kCaptureFlow is treated as render.
  hr = enumerator->get_default_audio_endpoint(flow == kCaptureFlow ? pa::DataFlow::Capture : pa::DataFlow::Render,
                                              pa::Role::Console, &endpoint);
  if (pa::failed(hr)) {
    LOG_ERR("hr=0x%08x\n", static_cast<unsigned>(hr));
    return hr;
  }
  std::shared_ptr<pa::PropertyStore> props;
  hr = endpoint->open_property_store(pa::StoreAccess::Read, &props);
  if (pa::failed(hr)) {
    LOG_ERR("Unable to retrieve property %d\n", hr);
    return hr;
  }
  // The call may succeed and still hand back no store, which is reported as a failure rather than
  // dereferenced.
  if (!props) {
    LOG_ERR("props is NULL\n");
    return kNoPropertyStore;
  }
  pa::PropVariant name;
  hr = props->get_value(pa::kPkeyDeviceFriendlyName, &name);
  if (pa::failed(hr)) {
    LOG_ERR("Unable to format %d\n", hr);
    return hr;
  }
  log_msg(ZELTO_DBG_WRN, "%s Device name: \"%s\"\n", flow == kCaptureFlow ? "Def Capture " : "Def Render ",
          name.text.c_str());
  // The emulated device's own endpoint is refused before an audio client is activated, so the
  // device is never routed into itself.
  if (is_deskphone_endpoint_name(name.text)) return pa::kEFail;

  std::shared_ptr<pa::AudioClient> client;
  hr = endpoint->activate_audio_client(&client);
  if (pa::failed(hr)) {
    LOG_ERR("hr=0x%08x\n", static_cast<unsigned>(hr));
    return hr;
  }
  pa::WaveFormat mix;
  hr = client->get_mix_format(&mix);
  if (pa::failed(hr)) {
    LOG_ERR("hr=0x%08x\n", static_cast<unsigned>(hr));
    return hr;
  }
  log_msg(ZELTO_DBG_WRN, "%s", kSeparatorLine);
  log_msg(ZELTO_DBG_WRN, "1 Query: %s device details\n", flow_word(flow));
  print_wave_format(mix);

  // For example a mix at 44100 Hz fails this check: the service is asked for the flow,
  // switched_rate is not read, and the mix format is fetched again from the same client.
  if (!usable_rate(mix.samples_per_sec)) {
    log_msg(ZELTO_DBG_WRN, "Post request to service\n");
    // Whatever the service did shows in the mix format read next.
    int32_t switched_rate = 0;
    postRequestToService(flow == kCaptureFlow ? kServiceDeviceCapture : kServiceDeviceRender, &switched_rate);
    hr = client->get_mix_format(&mix);
    if (pa::failed(hr)) {
      LOG_ERR("hr=0x%08x\n", static_cast<unsigned>(hr));
      return hr;
    }
    log_msg(ZELTO_DBG_WRN, "%s", kSeparatorLine);
    log_msg(ZELTO_DBG_WRN, "2 After set: %s device details\n", flow_word(flow));
    print_wave_format(mix);
    log_msg(ZELTO_DBG_WRN, "%s", kSeparatorLine);
  }

  (flow == kCaptureFlow ? sd.cp_samp_freq : sd.pb_samp_freq).store(mix.samples_per_sec);
  // The rate was stored just above even when it fails here: an endpoint still at 44100 after the
  // service request leaves 44100 as the flow's rate while the outputs stay empty.
  if (!usable_rate(mix.samples_per_sec)) return pa::kAudclntEUnsupportedFormat;

  *device = std::move(endpoint);
  *audio_client = std::move(client);
  *mix_format = mix;
  *rate = static_cast<int32_t>(mix.samples_per_sec);
  // The outputs are moved in only on this path, all four together.
  return kPickDeviceSucceeded;
}

}  // namespace zelto::media
