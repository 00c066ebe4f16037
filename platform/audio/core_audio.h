#pragma once
// The PC's audio endpoints as Windows Core Audio presents them (MMDevice enumerator, endpoint,
// property store, audio client with its render and capture services, endpoint notifications and
// audio-session events), served by the machine's sound server through libpulse.
//
// An endpoint is a sink (render) or a source (capture; monitor sources are not endpoints); its id
// is the sink's or source's name, its friendly name the server's "device.description" unless a
// naming rule says otherwise. The default endpoint of every role is the server's default sink or
// source. The format keys of an endpoint (everything but the friendly name) live in the endpoint
// store (platform/audio/endpoint_store.h); an endpoint's mix format is its stored
// PKEY_AudioEngine_DeviceFormat when that holds a usable extensible format, else the device's own
// sample spec written as one. An audio client is a stream at the client's format on that endpoint;
// the server converts to the device's own rate.
//
// An endpoint that goes away while the layer watches stays known by its id as not present, as
// Windows keeps such endpoints: get_device finds it, enumerations with the not-present state list
// it, and its property store stays readable (the name and keys it had), so a watcher can still
// tell whose endpoint left; its audio calls give kAudclntEDeviceInvalidated.
//
// Every call returns an HRESULT with Windows' meaning. The calls that callers give error rows can
// be made to fail by fault injection (platform/os/fault.h); the point names are listed beside them.
// An injected fault fails the call with kEFail, except initialize's (set_initialize_fault_result).
// Objects are reference-counted handles (shared_ptr); releasing the last handle releases the
// object, as Release() does.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/hresult.h"
#include "platform/audio/wave_format.h"
#include "platform/os/event.h"

namespace platform::audio {

// ---- COM apartment of the calling thread ------------------------------------------------------

enum class Apartment { MultiThreaded, SingleThreaded };
// CoInitializeEx: kSOk the first time on a thread, kSFalse when the thread is already in that
// apartment (each success must be matched by com_uninitialize), kRpcEChangedMode when it is in the
// other one. Fault point "com_initialize".
Hresult com_initialize(Apartment apartment);
void com_uninitialize();

// ---- Enumerations of the MMDevice interfaces ----------------------------------------------------

enum class DataFlow : uint32_t { Render = 0, Capture = 1, All = 2 };
enum class Role : uint32_t { Console = 0, Multimedia = 1, Communications = 2 };

constexpr uint32_t kDeviceStateActive = 0x1;
constexpr uint32_t kDeviceStateDisabled = 0x2;
constexpr uint32_t kDeviceStateNotPresent = 0x4;
constexpr uint32_t kDeviceStateUnplugged = 0x8;
constexpr uint32_t kDeviceStateMaskAll = 0xF;

enum class StoreAccess : uint32_t { Read = 0, Write = 1, ReadWrite = 2 };  // STGM_READ, ...

// ---- Properties -------------------------------------------------------------------------------

struct PropertyKey {
  Guid fmtid{};
  uint32_t pid = 0;
  friend bool operator==(const PropertyKey&, const PropertyKey&) = default;
};

// PKEY_Device_FriendlyName and PKEY_AudioEngine_DeviceFormat: the two keys this layer itself
// gives meaning to (the name from the server, the device format for the mix format).
constexpr PropertyKey kPkeyDeviceFriendlyName{
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
constexpr PropertyKey kPkeyAudioEngineDeviceFormat{
    {0xF19F064D, 0x082C, 0x4E27, {0xBC, 0x73, 0x68, 0x82, 0xA1, 0xBB, 0x8E, 0x4C}}, 0};

enum class VarType : uint16_t { Empty = 0, LpWStr = 31, Blob = 65 };

// PROPVARIANT, reduced to the kinds endpoint properties hold. Text is UTF-8.
struct PropVariant {
  VarType vt = VarType::Empty;
  std::string text;
  std::vector<uint8_t> blob;
  void clear() { *this = PropVariant{}; }  // PropVariantClear
};

class PropertyStore {
 public:
  virtual ~PropertyStore() = default;
  // kSOk with the value; kSOk with VarType::Empty when the endpoint has no such property.
  // Fault point "property_store_get".
  virtual Hresult get_value(const PropertyKey& key, PropVariant* value) = 0;
  // Changes the store's copy; a value of VarType::Empty removes the key's stored value.
  // kStgEAccessDenied for a store opened for reading, kEInvalidArg for the friendly name (it
  // belongs to the server). Fault point "property_store_set".
  virtual Hresult set_value(const PropertyKey& key, const PropVariant& value) = 0;
  // Writes the changed values to the endpoint store (and removes the removed ones). Fault point
  // "property_store_commit".
  virtual Hresult commit() = 0;
  // Whether the key's value is the endpoint store's own (IPropertyStoreCache's PSC_NORMAL), not
  // one the layer derives while none is stored (PSC_NOTINSOURCE: the device format, shown from
  // the device's own format) nor a missing one. What restores a key to its state before a write
  // needs to know this: a key that had no stored value then is removed, not written.
  virtual bool has_stored_value(const PropertyKey& key) = 0;
};

// ---- Audio client -----------------------------------------------------------------------------

enum class ShareMode : uint32_t { Shared = 0, Exclusive = 1 };
constexpr uint32_t kStreamFlagsEventCallback = 0x00040000;  // AUDCLNT_STREAMFLAGS_EVENTCALLBACK
constexpr uint32_t kStreamFlagsNoPersist = 0x00080000;      // AUDCLNT_STREAMFLAGS_NOPERSIST
constexpr uint32_t kBufferFlagsDataDiscontinuity = 0x1;     // AUDCLNT_BUFFERFLAGS_...
constexpr uint32_t kBufferFlagsSilent = 0x2;
constexpr uint32_t kBufferFlagsTimestampError = 0x4;
constexpr int64_t kHundredNsPerMs = 10000;  // REFERENCE_TIME units per millisecond

class RenderClient {
 public:
  virtual ~RenderClient() = default;
  // A writable area for `frames` frames; kAudclntEBufferTooLarge when they do not fit beside the
  // padding, kAudclntEOutOfOrder when a buffer is already out. Fault point "render_get_buffer".
  virtual Hresult get_buffer(uint32_t frames, uint8_t** data) = 0;
  // Queues `frames` frames of the area (kBufferFlagsSilent: queue silence instead).
  // Fault point "render_release_buffer" (the failed release gives the buffer back unwritten).
  virtual Hresult release_buffer(uint32_t frames, uint32_t flags) = 0;
};

class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  // The next packet: kSOk with its frames and flags, kAudclntSBufferEmpty (frames 0) when none is
  // waiting. Fault point "capture_get_buffer".
  virtual Hresult get_buffer(uint8_t** data, uint32_t* frames, uint32_t* flags) = 0;
  virtual Hresult release_buffer(uint32_t frames) = 0;
  virtual Hresult get_next_packet_size(uint32_t* frames) = 0;
};

// IAudioSessionEvents.
enum class SessionState : uint32_t { Inactive = 0, Active = 1, Expired = 2 };
enum class DisconnectReason : uint32_t {
  DeviceRemoval = 0,
  ServerShutdown = 1,
  FormatChanged = 2,
  SessionLogoff = 3,
  SessionDisconnected = 4,
  ExclusiveModeOverride = 5
};
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  virtual Hresult OnDisplayNameChanged(std::string_view name) = 0;
  virtual Hresult OnIconPathChanged(std::string_view path) = 0;
  virtual Hresult OnSimpleVolumeChanged(float volume, bool mute) = 0;
  virtual Hresult OnChannelVolumeChanged(uint32_t channels, const float* volumes, uint32_t changed) = 0;
  virtual Hresult OnGroupingParamChanged() = 0;
  virtual Hresult OnStateChanged(SessionState state) = 0;
  virtual Hresult OnSessionDisconnected(DisconnectReason reason) = 0;
};

// IAudioSessionControl: the session of one audio client. Events come on a thread of this layer,
// never on the caller's; after unregister returns no further event starts.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  virtual Hresult register_audio_session_notification(SessionEvents* events) = 0;
  virtual Hresult unregister_audio_session_notification(SessionEvents* events) = 0;
  virtual Hresult get_state(SessionState* state) = 0;
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  // The endpoint's shared-mode mix format. Fault point "audio_client_get_mix_format".
  virtual Hresult get_mix_format(WaveFormat* format) = 0;
  // Opens the stream, started stopped. Shared mode only; the format must have the mix format's
  // rate and channel count, in any PCM or float sample type the server has
  // (kAudclntEUnsupportedFormat otherwise, or when the server refuses it); a gone endpoint gives
  // kAudclntEDeviceInvalidated. The buffer holds `buffer_duration_hns` of audio (at least two
  // device periods); the same duration is what the engine asks the server to hold ahead of the
  // device (render), and less one period what it asks the server to deliver at once (capture):
  // one setting for both buffers. Fault point "audio_client_initialize" (fails with the code of
  // set_initialize_fault_result).
  virtual Hresult initialize(ShareMode mode, uint32_t stream_flags, int64_t buffer_duration_hns,
                             int64_t periodicity_hns, const WaveFormat& format) = 0;
  virtual Hresult get_buffer_size(uint32_t* frames) = 0;
  // Default and minimum period, in 100-ns units. Fault point "audio_client_get_device_period".
  virtual Hresult get_device_period(int64_t* default_period, int64_t* minimum_period) = 0;
  // The event set once per device period (10 ms) of audio the engine took from the buffer
  // (render) or put into it (capture) while the stream runs; the padding moves by one period per
  // event, whatever amounts the server moves at once. Fault point "audio_client_set_event_handle".
  virtual Hresult set_event_handle(Event event) = 0;
  // Fault points "audio_client_start", "audio_client_stop".
  virtual Hresult start() = 0;
  virtual Hresult stop() = 0;
  virtual Hresult reset() = 0;
  // Frames queued and not yet played (render) or captured and not yet read (capture).
  // Fault point "audio_client_get_current_padding".
  virtual Hresult get_current_padding(uint32_t* frames) = 0;
  // What the engine keeps between the client's buffer and the device, in 100-ns units: the audio
  // the server holds ahead of the device (render) or delivers at once (capture), as the server
  // granted it; kAudclntENotInitialized before initialize.
  virtual Hresult get_stream_latency(int64_t* latency_hns) = 0;
  // GetService(IAudioRenderClient / IAudioCaptureClient / IAudioSessionControl): kAudclntENotInitialized
  // before initialize, kAudclntEWrongEndpointType for the other flow. Fault points
  // "audio_client_get_render_client", "audio_client_get_capture_client",
  // "audio_client_get_session_control".
  virtual Hresult get_render_client(std::shared_ptr<RenderClient>* out) = 0;
  virtual Hresult get_capture_client(std::shared_ptr<CaptureClient>* out) = 0;
  virtual Hresult get_session_control(std::shared_ptr<SessionControl>* out) = 0;
};

// The result of initialize's fault point "audio_client_initialize" (default
// kAudclntEUnsupportedFormat), so tests can take the other error rows.
void set_initialize_fault_result(Hresult hr);

// ---- Endpoints and the enumerator ---------------------------------------------------------------

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string id() const = 0;
  virtual DataFlow flow() const = 0;
  virtual Hresult get_state(uint32_t* state) = 0;
  // Fault point "device_open_property_store".
  virtual Hresult open_property_store(StoreAccess access, std::shared_ptr<PropertyStore>* out) = 0;
  // IMMDevice::Activate(IAudioClient). Fault point "device_activate".
  virtual Hresult activate_audio_client(std::shared_ptr<AudioClient>* out) = 0;
};

// IMMNotificationClient. Calls come on a thread of this layer, one at a time, never on the
// server's own loop, so a callback may use the enumerator and may block.
class NotificationClient {
 public:
  virtual ~NotificationClient() = default;
  virtual Hresult OnDeviceStateChanged(std::string_view device_id, uint32_t new_state) = 0;
  virtual Hresult OnDeviceAdded(std::string_view device_id) = 0;
  virtual Hresult OnDeviceRemoved(std::string_view device_id) = 0;
  virtual Hresult OnDefaultDeviceChanged(DataFlow flow, Role role, std::string_view default_id) = 0;
  virtual Hresult OnPropertyValueChanged(std::string_view device_id, const PropertyKey& key) = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // kENotFound when the flow has no default endpoint. Fault point "get_default_audio_endpoint".
  virtual Hresult get_default_audio_endpoint(DataFlow flow, Role role, std::shared_ptr<Device>* out) = 0;
  // kENotFound for an id that names no endpoint. Fault point "enumerator_get_device".
  virtual Hresult get_device(std::string_view id, std::shared_ptr<Device>* out) = 0;
  virtual Hresult enum_audio_endpoints(DataFlow flow, uint32_t state_mask,
                                       std::vector<std::shared_ptr<Device>>* out) = 0;
  // After unregister returns no further call of that client starts.
  virtual Hresult register_endpoint_notification_callback(NotificationClient* client) = 0;
  virtual Hresult unregister_endpoint_notification_callback(NotificationClient* client) = 0;
};

// CoCreateInstance(MMDeviceEnumerator): connects to the sound server (libpulse's own lookup:
// PULSE_SERVER, client.conf, the user's socket; never autospawned). kAudclntEServiceNotRunning
// when no server answers. Fault point "create_device_enumerator".
Hresult create_device_enumerator(std::shared_ptr<DeviceEnumerator>* out);

// Makes the endpoint the default of its flow for every role (the sound control panel's "Set
// Default"): the server's default sink or source. kENotFound for an id that names no endpoint of
// that flow; kAudclntEServiceNotRunning when no server answers.
Hresult set_default_endpoint(DataFlow flow, std::string_view id);

// How endpoints are named: the rule receives the flow, the server's description and the
// endpoint's server properties (key, value) and returns the friendly name. The default rule
// returns the description. Install before the first enumerator is made.
struct EndpointProperties {
  DataFlow flow = DataFlow::Render;
  std::string description;
  std::vector<std::pair<std::string, std::string>> properties;
};
using EndpointNamingRule = std::function<std::string(const EndpointProperties&)>;
void set_endpoint_naming_rule(EndpointNamingRule rule);

}  // namespace platform::audio
