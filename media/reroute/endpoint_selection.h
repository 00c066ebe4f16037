#pragma once
// Re-route mode's choice of the PC's default endpoints and the watcher of the machine's endpoints.
//
// PickDevice picks the default console endpoint of a flow, refuses the emulated device's own,
// reads its mix format, asks the sampling-rate service to switch an endpoint at another rate than
// 16 kHz or 48 kHz, and publishes the rate in pb_samp_freq / cp_samp_freq (media/playback/sample_rates.h).
//
// AudioDeviceNotificationClient is the watcher: one per re-route thread, registered for the
// notifications of every endpoint and for the events of its thread's audio session. It keeps
// phone_endpoint_present (media/media_streams.h): the set of the emulated device's endpoints
// it has seen become active, non-empty or not; and when the session is disconnected it asks its
// thread to give its endpoint up (the pick-device pulse).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/wave_format_log.h"
#include "media/media_namespace.h"
#include "media/media_streams.h"
#include "platform/audio/core_audio.h"
#include "platform/os/event.h"
#include "softdev/device_events.h"
#include "softdev/soft_device.h"

using platform::audio::Hresult;

namespace zelto::media {

constexpr int kRenderFlow = 0;
constexpr int kCaptureFlow = 1;

// The gate stays open this long when a disconnected session finds its host idle.
constexpr uint32_t kPickDeviceGateOpenMs = 500;

// The emulated device's own endpoints carry this in their friendly name.
inline constexpr std::string_view kDeskPhoneNameMark = "Corvala DeskPhone";
bool is_deskphone_endpoint_name(std::string_view friendly_name);

// Norvex's lines for a wave format, each field at its own level.
extern const WaveFormatLogTable kNorvexWaveFormatLines;
void print_wave_format(const platform::audio::WaveFormat& format);

constexpr int32_t kPickDeviceSucceeded = 1;

// The endpoint of `flow` (kRenderFlow, kCaptureFlow): 1 with every output set, E_FAIL for the
// emulated device's own endpoint, AUDCLNT_E_UNSUPPORTED_FORMAT when the final rate is neither
// 16000 nor 48000, else the failing call's HRESULT; on failure every output is empty. The rate
// the endpoint ends at becomes the flow's rate of the device `sd` presents.
int32_t PickDevice(std::shared_ptr<platform::audio::Device>* device,
                   std::shared_ptr<platform::audio::AudioClient>* audio_client, platform::audio::WaveFormat* mix_format,
                   int flow, int32_t* rate, SoftDevice& sd);

// IsDeskPhoneDevice's answers besides a failing HRESULT.
constexpr int32_t kIsDeskPhone = 0;
constexpr int32_t kIsOtherEndpoint = -1;

// The interfaces a caller can ask the watcher for.
enum class WatcherInterface { Unknown, MMNotificationClient, AudioSessionEvents, Other };

class AudioDeviceNotificationClient final : public platform::audio::NotificationClient,
                                            public platform::audio::SessionEvents {
 public:
  // Keeps the flow's pick-device and start/stop events of the whole run's `events`; reads the
  // host's streams of `device` and keeps whether an endpoint of the device is there in `streams`.
  AudioDeviceNotificationClient(int flow, const DeviceEvents& events, const SoftDevice& device, MediaStreams& streams);
  ~AudioDeviceNotificationClient() override;
  AudioDeviceNotificationClient(const AudioDeviceNotificationClient&) = delete;
  AudioDeviceNotificationClient& operator=(const AudioDeviceNotificationClient&) = delete;

  // The reference count covers the references the audio layer holds while registered; the owner's
  // own reference keeps it above zero, so Release never ends the object.
  Hresult QueryInterface(WatcherInterface id, void** out);
  uint32_t AddRef();
  uint32_t Release();

  // 0 for an endpoint of the emulated device, -1 for another, or the failing HRESULT.
  int32_t IsDeskPhoneDevice(std::string_view device_id);

  Hresult OnDeviceStateChanged(std::string_view device_id, uint32_t new_state) override;
  Hresult OnDeviceAdded(std::string_view device_id) override;
  Hresult OnDeviceRemoved(std::string_view device_id) override;
  Hresult OnDefaultDeviceChanged(platform::audio::DataFlow flow, platform::audio::Role role,
                                 std::string_view default_id) override;
  Hresult OnPropertyValueChanged(std::string_view device_id, const platform::audio::PropertyKey& key) override;

  Hresult OnDisplayNameChanged(std::string_view name) override;
  Hresult OnIconPathChanged(std::string_view path) override;
  Hresult OnSimpleVolumeChanged(float volume, bool mute) override;
  Hresult OnChannelVolumeChanged(uint32_t channels, const float* volumes, uint32_t changed) override;
  Hresult OnGroupingParamChanged() override;
  Hresult OnStateChanged(platform::audio::SessionState state) override;
  Hresult OnSessionDisconnected(platform::audio::DisconnectReason reason) override;

 private:
  std::shared_ptr<platform::audio::DeviceEnumerator> enumerator();

  std::atomic<uint32_t> ref_count_{1};
  std::mutex enumerator_lock;  // device_enumerator_
  std::shared_ptr<platform::audio::DeviceEnumerator> device_enumerator_;
  const int flow_;
  const SoftDevice& device_;
  MediaStreams& streams_;
  platform::Event cp_pick_device_;
  platform::Event pb_pick_device_;
  platform::Event pb_start_stop_;
  platform::Event cp_start_stop_;
  std::mutex phone_endpoints_lock;  // phone_endpoints_
  std::set<std::string, std::less<>> phone_endpoints_;
};

}  // namespace zelto::media
