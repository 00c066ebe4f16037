// The endpoint watcher: which of the emulated device's endpoints are active, and the pick-device
// pulse when its thread's audio session is disconnected.
#include "common/log.h"
#include "media/media_namespace.h"
#include "media/media_streams.h"
#include "media/reroute/endpoint_selection.h"
#include "platform/os/clock.h"
#include "softdev/soft_device.h"

namespace zelto::media {

namespace pa = platform::audio;

namespace {

// The text every name helper below returns for a value it has no name for.
constexpr const char* kUnknownText = "?????";

// Any flow other than kCaptureFlow is logged as RENDER.
const char* flow_name(int flow) { return flow == kCaptureFlow ? "CAPTURE" : "RENDER"; }

const char* device_state_name(uint32_t state) {
  switch (state) {
    case pa::kDeviceStateActive:
      return "ACTIVE";
    case pa::kDeviceStateDisabled:
      return "DISABLED";
    case pa::kDeviceStateNotPresent:
      return "NOTPRESENT";
    case pa::kDeviceStateUnplugged:
      return "UNPLUGGED";
    default:
      return kUnknownText;
  }
}

const char* data_flow_name(pa::DataFlow flow) {
  switch (flow) {
    case pa::DataFlow::Render:
      return "eRender";
    case pa::DataFlow::Capture:
      return "eCapture";
    default:
      return kUnknownText;
  }
}

const char* role_name(pa::Role role) {
  switch (role) {
    case pa::Role::Console:
      return "eConsole";
    case pa::Role::Multimedia:
      return "eMultimedia";
    case pa::Role::Communications:
      return "eCommunications";
    default:
      return kUnknownText;
  }
}

const char* session_state_name(pa::SessionState state) {
  switch (state) {
    case pa::SessionState::Inactive:
      return "inactive";
    case pa::SessionState::Active:
      return "active";
    default:
      return kUnknownText;
  }
}

const char* disconnect_reason_name(pa::DisconnectReason reason) {
  switch (reason) {
    case pa::DisconnectReason::DeviceRemoval:
      return "device removed";
    case pa::DisconnectReason::ServerShutdown:
      return "server shut down";
    case pa::DisconnectReason::FormatChanged:
      return "format changed";
    case pa::DisconnectReason::SessionLogoff:
      return "user logged off";
    case pa::DisconnectReason::SessionDisconnected:
      return "session disconnected";
    case pa::DisconnectReason::ExclusiveModeOverride:
      return "exclusive-mode override";
    default:
      return kUnknownText;
  }
}

}  // namespace

// Only the two events of the watcher's own flow are copied; the other flow's handles stay empty,
// and a flow other than 0 or 1 keeps all four empty, which OnSessionDisconnected checks before
// using them.
AudioDeviceNotificationClient::AudioDeviceNotificationClient(int flow, const DeviceEvents& events,
                                                             const SoftDevice& device, MediaStreams& streams)
    : flow_(flow), device_(device), streams_(streams) {
  if (flow_ == kCaptureFlow) {
    cp_pick_device_ = events.cp_pick_device;
    cp_start_stop_ = events.cp_start_stop;
  } else if (flow_ == kRenderFlow) {
    pb_pick_device_ = events.pb_pick_device;
    pb_start_stop_ = events.pb_start_stop;
  }
}

// The enumerator and the event handles go with their members.
AudioDeviceNotificationClient::~AudioDeviceNotificationClient() = default;

// Unknown and AudioSessionEvents both hand out the session-events base; every successful answer
// adds a reference, while Other yields null and adds none.
Hresult AudioDeviceNotificationClient::QueryInterface(WatcherInterface id, void** out) {
  if (out == nullptr) return pa::kEPointer;
  switch (id) {
    case WatcherInterface::Unknown:
    case WatcherInterface::AudioSessionEvents:
      *out = static_cast<pa::SessionEvents*>(this);
      break;
    case WatcherInterface::MMNotificationClient:
      *out = static_cast<pa::NotificationClient*>(this);
      break;
    default:
      *out = nullptr;
      return pa::kENoInterface;
  }
  AddRef();
  return pa::kSOk;
}

// Returns the count after the increment: from 1 the first call returns 2.
uint32_t AudioDeviceNotificationClient::AddRef() { return ref_count_.fetch_add(1) + 1; }

// Returns the count after the decrement; nothing is freed here, whatever the count reaches.
uint32_t AudioDeviceNotificationClient::Release() { return ref_count_.fetch_sub(1) - 1; }

// Created on first use under the lock, so notification threads share one enumerator; a failed
// creation leaves it null and the next call tries again.
std::shared_ptr<pa::DeviceEnumerator> AudioDeviceNotificationClient::enumerator() {
  std::lock_guard<std::mutex> guard(enumerator_lock);
  if (!device_enumerator_) pa::create_device_enumerator(&device_enumerator_);
  return device_enumerator_;
}

// Each step runs only when the previous one succeeded, so the first failure's HRESULT is the one
// returned; a missing enumerator reads as the audio service not running and a missing property
// store as E_POINTER.
int32_t AudioDeviceNotificationClient::IsDeskPhoneDevice(std::string_view device_id) {
  // A notification thread that is already in the multithreaded apartment keeps it.
  const Hresult com = pa::com_initialize(pa::Apartment::SingleThreaded);
  Hresult hr = pa::kSOk;
  pa::PropVariant name;
  {
    std::shared_ptr<pa::DeviceEnumerator> devices = enumerator();
    std::shared_ptr<pa::Device> device;
    std::shared_ptr<pa::PropertyStore> props;
    if (!devices) hr = pa::kAudclntEServiceNotRunning;
    if (pa::succeeded(hr)) hr = devices->get_device(device_id, &device);
    if (pa::succeeded(hr)) hr = device->open_property_store(pa::StoreAccess::Read, &props);
    if (pa::succeeded(hr) && !props) hr = pa::kEPointer;
    if (pa::succeeded(hr)) hr = props->get_value(pa::kPkeyDeviceFriendlyName, &name);
  }
  if (pa::succeeded(hr)) {
    log_msg(ZELTO_DBG_INFO, "Device name: \"%s\"\n", name.text.c_str());
  } else {
    log_msg(ZELTO_DBG_INFO, "Device name: null device\n");
  }
  // A failing HRESULT is returned as it stands; any success becomes kIsDeskPhone or
  // kIsOtherEndpoint.
  int32_t result = hr;
  if (pa::succeeded(hr)) result = is_deskphone_endpoint_name(name.text) ? kIsDeskPhone : kIsOtherEndpoint;
  name.clear();
  // Uninitialised only when this call's own initialisation succeeded, so a thread already in
  // another apartment is left as it was.
  if (pa::succeeded(com)) pa::com_uninitialize();
  return result;
}

// Only the emulated device's endpoints change the set: ACTIVE adds an endpoint, NOTPRESENT or
// UNPLUGGED removes it, and DISABLED or any other state leaves the set as it was.
Hresult AudioDeviceNotificationClient::OnDeviceStateChanged(std::string_view device_id, uint32_t new_state) {
  log_msg(ZELTO_DBG_INFO, "  -->New device state is DEVICE_STATE_%s (0x%8.8x)\n", device_state_name(new_state),
          static_cast<unsigned>(new_state));
  // A failed lookup counts as another endpoint, so the set stays as it was.
  if (IsDeskPhoneDevice(device_id) != kIsDeskPhone) return pa::kSOk;
  const bool arrives = new_state == pa::kDeviceStateActive;
  const bool leaves = new_state == pa::kDeviceStateNotPresent || new_state == pa::kDeviceStateUnplugged;
  if (!arrives && !leaves) return pa::kSOk;
  std::lock_guard<std::mutex> guard(phone_endpoints_lock);
  if (arrives) {
    // A second ACTIVE for the same id changes nothing; removing an id never seen does nothing
    // either.
    phone_endpoints_.emplace(device_id);
  } else if (auto it = phone_endpoints_.find(device_id); it != phone_endpoints_.end()) {
    phone_endpoints_.erase(it);
  }
  // Written under the same lock as the set so the flag always matches it: with two endpoints
  // active, unplugging one keeps 1, and unplugging the other gives 0.
  streams_.phone_endpoint_present.store(phone_endpoints_.empty() ? 0 : 1);
  return pa::kSOk;
}

Hresult AudioDeviceNotificationClient::OnDeviceAdded(std::string_view device_id) {
  log_msg(ZELTO_DBG_INFO, "  -->Added device\n");
  // Only logs the endpoint's name: membership follows the state changes alone.
  IsDeskPhoneDevice(device_id);
  return pa::kSOk;
}

Hresult AudioDeviceNotificationClient::OnDeviceRemoved(std::string_view device_id) {
  log_msg(ZELTO_DBG_INFO, "  -->Removed device\n");
  IsDeskPhoneDevice(device_id);
  return pa::kSOk;
}

Hresult AudioDeviceNotificationClient::OnDefaultDeviceChanged(pa::DataFlow flow, pa::Role role,
                                                              std::string_view default_id) {
  // The thread keeps its endpoint; a new default is taken at the program's next start.
  log_msg(ZELTO_DBG_INFO, "%s: -->New default device: flow = %s, role = %s\n", flow_name(flow_), data_flow_name(flow),
          role_name(role));
  // The result is only logged; the watcher does not change its thread's endpoint here.
  IsDeskPhoneDevice(default_id);
  return pa::kSOk;
}

// Property changes are accepted and ignored.
Hresult AudioDeviceNotificationClient::OnPropertyValueChanged(std::string_view, const pa::PropertyKey&) {
  return pa::kSOk;
}

Hresult AudioDeviceNotificationClient::OnDisplayNameChanged(std::string_view) { return pa::kSOk; }
Hresult AudioDeviceNotificationClient::OnIconPathChanged(std::string_view) { return pa::kSOk; }
Hresult AudioDeviceNotificationClient::OnSimpleVolumeChanged(float, bool) { return pa::kSOk; }
Hresult AudioDeviceNotificationClient::OnChannelVolumeChanged(uint32_t, const float*, uint32_t) { return pa::kSOk; }
Hresult AudioDeviceNotificationClient::OnGroupingParamChanged() { return pa::kSOk; }

Hresult AudioDeviceNotificationClient::OnStateChanged(pa::SessionState state) {
  log_msg(ZELTO_DBG_INFO, "%s: New session state = %s\n", flow_name(flow_), session_state_name(state));
  return pa::kSOk;
}

// Blocks the notification thread for kPickDeviceGateOpenMs: the gate opens if the host's stream is
// idle, the pick-device event is always set, and after the wait the gate closes again only if the
// stream is still idle.
Hresult AudioDeviceNotificationClient::OnSessionDisconnected(pa::DisconnectReason reason) {
  log_msg(ZELTO_DBG_INFO, "%s: Audio session disconnected (reason: %s)\n", flow_name(flow_),
          disconnect_reason_name(reason));
  // Selects microphone_active or speaker_active so that both flows share the pulse below.
  int (SoftDevice::*host_stream_active)() const = nullptr;
  platform::EventObject* gate = nullptr;
  platform::EventObject* pick_device = nullptr;
  if (flow_ == kCaptureFlow) {
    log_msg(ZELTO_DBG_WRN, "Setting cp event from property handler\n");
    host_stream_active = &SoftDevice::microphone_active;
    gate = cp_start_stop_.get();
    pick_device = cp_pick_device_.get();
  } else if (flow_ == kRenderFlow) {
    host_stream_active = &SoftDevice::speaker_active;
    gate = pb_start_stop_.get();
    pick_device = pb_pick_device_.get();
  } else {
    // A flow other than capture or render has no events to pulse.
    return pa::kSOk;
  }
  // An idle thread waits at its gate: opening it for a moment lets the thread see the pick-device
  // event. A stream the host started meanwhile keeps its open gate.
  if ((device_.*host_stream_active)() == 0) gate->set();
  pick_device->set();
  platform::sleep_ms(kPickDeviceGateOpenMs);
  // Checked again after the wait: a stream the host started during the 500 ms keeps the gate open.
  if ((device_.*host_stream_active)() == 0) gate->reset();
  return pa::kSOk;
}

}  // namespace zelto::media
