/*
 * Wraps one pass over a flow's default audio endpoint and the rewriting of its format keys.
 * EndpointAttempt::open enters COM and gathers the enumerator, device, property store and audio
 * client; the destructor releases them newest first and leaves COM only if open entered it.
 * KeyWriter works on an opened attempt's store: rewrite_for reads each format key, hands its
 * present bytes to the save callback, overwrites and commits it; restore reads the same keys and
 * puts back what the SavedFn returns. A key whose present value is not a large enough blob is
 * mostly skipped rather than ending the attempt.
 */
#include "service/endpoint_attempt.h"

#include <cstring>

#include "common/log.h"
#include "common/wave_format_log.h"
#include "service/format_changer.h"
#include "service/service_namespace.h"

namespace service {

namespace {

using namespace platform::audio;

constexpr const char* kDashLine = "----------------------------------------------";
constexpr const char* kDotLine = "...............................................................";
constexpr std::size_t kFormatBytes = kWaveFormatExtensibleBytes;

// Step numbers of the error lines.
constexpr int kStepCom = 1;
constexpr int kStepDefaultEndpoint = 3;
constexpr int kStepPropertyStore = 4;
constexpr int kStepFriendlyName = 5;
constexpr int kStepActivate = 7;
constexpr int kStepDeviceFormat = 91;
constexpr int kStepEngineFormatA = 92;
constexpr int kStepEngineValueA = 93;
constexpr int kStepEngineFormatsBD = 94;
constexpr int kStepRestoreDeviceFormat = 3;
constexpr int kStepRestoreEngineA = 4;
constexpr int kStepRestoreEngineFormatsBD = 5;

// The service writes every field of a format at its information level.
constexpr WaveFormatLogTable kServiceWaveFormatLines{{
    {"wformatTag\t\t0x%08x\n", ZELTO_DBG_WRN},
    {"Channels\t\t%d\n", ZELTO_DBG_WRN},
    {"SamplesPerSec\t\t%d\n", ZELTO_DBG_WRN},
    {"AvgBytesPerSec\t\t%d\n", ZELTO_DBG_WRN},
    {"BlockAlign\t\t%d\n", ZELTO_DBG_WRN},
    {"BitsPerSample\t\t%d\n", ZELTO_DBG_WRN},
    {"cbSize\t\t\t%d\n", ZELTO_DBG_WRN},
}};

// The three engine-format keys that rewrite_engine_formats handles in one loop, in this order, for
// both rewriting and restoring.
constexpr std::array<const PropertyKey*, 3> kEngineFormatsBD{&PKEY_EngineFormatB, &PKEY_EngineFormatC,
                                                             &PKEY_EngineFormatD};

// The caller has already checked that the blob holds at least kFormatBytes.
void put_image(std::vector<uint8_t>& blob, FormatImage image) { encode_wave_format(format_image(image), blob.data()); }

// Little-endian: byte i takes bits 8i to 8i+7, so 0x0102 is written as 02 01 followed by zero
// bytes, kEngineValueABytes in all.
void put_le64(uint8_t* p, uint64_t v) {
  for (std::size_t i = 0; i < kEngineValueABytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// True only for an exact kSOk, not any other success code, and a blob of n bytes or more.
bool blob_of_at_least(Hresult hr, const PropVariant& v, std::size_t n) {
  return hr == kSOk && v.vt == VarType::Blob && v.blob.size() >= n;
}

}  // namespace

EndpointAttempt::~EndpointAttempt() {
  // Released in reverse order of acquisition and all before com_uninitialize, so no COM object
  // outlives the apartment.
  client_.reset();
  store_.reset();
  device_.reset();
  enumerator_.reset();
  if (com_entered_) com_uninitialize();
}

Hresult EndpointAttempt::open(Order order) {
  Hresult hr = com_initialize(Apartment::MultiThreaded);
  if (failed(hr)) {
    log_err(routine_, __LINE__, "%d 0x%08x\n", kStepCom, static_cast<unsigned>(hr));
    return hr;
  }
  // Set only after a successful initialize, so a failed one is never balanced by an uninitialize.
  com_entered_ = true;

  hr = create_device_enumerator(&enumerator_);
  if (failed(hr)) {
    log_err(routine_, __LINE__, "Unable to instantiate device enumerator: %x\n", static_cast<unsigned>(hr));
    return hr;
  }
  const DataFlow data_flow = flow_ == kFlowCapture ? DataFlow::Capture : DataFlow::Render;
  hr = enumerator_->get_default_audio_endpoint(data_flow, Role::Console, &device_);
  if (failed(hr)) {
    log_err(routine_, __LINE__, "%s %d 0x%08x\n", routine_, kStepDefaultEndpoint, static_cast<unsigned>(hr));
    return hr;
  }
  id_ = device_->id();

  // ClientFirst activates the audio client before the store is opened; with StoreFirst,
  // read_mix_format activates it later.
  if (order == Order::ClientFirst) {
    if (hr = activate(kStepActivate); failed(hr)) return hr;
  }

  hr = device_->open_property_store(StoreAccess::ReadWrite, &store_);
  if (failed(hr)) {
    log_err(routine_, __LINE__, "%s %d: Unable to retrieve property %d\n", routine_, kStepPropertyStore, hr);
    return hr;
  }
  // A successful call that still hands back no store is turned into a pointer error, since store()
  // dereferences it unchecked.
  if (!store_) {
    log_err(routine_, __LINE__, "%s: %d props is NULL\n", routine_, kStepPropertyStore);
    return kEPointer;
  }

  PropVariant name;
  hr = store_->get_value(PKEY_Device_FriendlyName, &name);
  if (failed(hr)) {
    log_err(routine_, __LINE__, "%s %d: Unable to format %d\n", routine_, kStepFriendlyName, hr);
    return hr;
  }
  // A success code other than kSOk or a non-string value leaves name_ empty, so is_desk_phone
  // searches an empty name and the log shows the placeholder.
  const bool plain = hr == kSOk && name.vt == VarType::LpWStr;
  name_ = plain ? name.text : std::string();
  log_raw("%s\n", kDashLine);
  log_msg(ZELTO_DBG_WRN, "Device name: \"%s\"\n", plain ? name_.c_str() : "null device");
  // kAttemptOpened equals kSOk; callers compare against it rather than using failed().
  return kAttemptOpened;
}

bool EndpointAttempt::is_desk_phone() const { return name_.find(kDeskPhoneEndpointName) != std::string::npos; }

Hresult EndpointAttempt::activate(int step) {
  Hresult hr = device_->activate_audio_client(&client_);
  if (failed(hr)) log_err(routine_, __LINE__, "%s %d 0x%08x\n", routine_, step, static_cast<unsigned>(hr));
  return hr;
}

Hresult EndpointAttempt::read_mix_format(int step) {
  // Activates only when no client exists yet, so after a ClientFirst open this just reads.
  if (!client_) {
    if (Hresult hr = activate(step); failed(hr)) return hr;
  }
  // Read again on each call so the format after rewriting or restoring is the one logged and
  // tested.
  Hresult hr = client_->get_mix_format(&mix_);
  if (failed(hr)) log_err(routine_, __LINE__, "%s %d 0x%08x\n", routine_, step, static_cast<unsigned>(hr));
  return hr;
}

void EndpointAttempt::log_details(const char* headline_format, const char* flow_text) const {
  log_msg(ZELTO_DBG_WRN, "%s\n", kDotLine);
  log_msg(ZELTO_DBG_WRN, headline_format, flow_text);
  print_wave_format(mix_, kServiceWaveFormatLines);
  log_msg(ZELTO_DBG_WRN, "%s\n", kDotLine);
}

void EndpointAttempt::log_details_after_rollback(const char* flow_text) const {
  log_msg(ZELTO_DBG_WRN, "\n%s\n", kDotLine);
  log_msg(ZELTO_DBG_WRN, "After rollback: %s device details\n", flow_text);
  print_wave_format(mix_, kServiceWaveFormatLines);
  log_msg(ZELTO_DBG_WRN, "%s\n", kDotLine);
}

Hresult EndpointAttempt::test_initialize() {
  // Uses mix_ as last read, so read_mix_format must have succeeded first.
  return client_->initialize(ShareMode::Shared, kTestStreamFlags, kTestBufferDuration, 0, mix_);
}

Hresult KeyWriter::store(const PropertyKey& key, const PropVariant& value) {
  // Each key is committed on its own, so a failure on a later key leaves the earlier ones written.
  Hresult hr = a_.store().set_value(key, value);
  if (failed(hr)) return hr;
  return a_.store().commit();
}

void KeyWriter::save(const PropertyKey& key, const PropVariant& value, std::size_t bytes) {
  PreviousValue previous;
  // Whether a value is stored is asked of the store separately, since a readable value may not be
  // a stored one; only the first bytes of the blob are kept, the caller having checked its size.
  previous.stored = a_.store().has_stored_value(key);
  previous.bytes.assign(value.blob.begin(), value.blob.begin() + static_cast<std::ptrdiff_t>(bytes));
  save_(key, previous);
}

Hresult KeyWriter::put_back(const PropertyKey& key, Hresult read, PropVariant& value, std::size_t bytes,
                            const PreviousValue* previous) {
  // No saved state means this request never wrote the key: nothing to undo.
  if (previous == nullptr) return kSOk;
  if (!previous->stored) {
    // The key had no stored value before the request: it gets none again, so that the endpoint
    // follows its device's own format once more instead of keeping the one from before.
    if (!a_.store().has_stored_value(key)) return kSOk;
    return store(key, PropVariant{});
  }
  // Saved bytes shorter than needed, or a present value that is no longer a large enough blob,
  // leave the key as it is and still count as success.
  if (previous->bytes.size() < bytes || !blob_of_at_least(read, value, bytes)) return kSOk;
  std::memcpy(value.blob.data(), previous->bytes.data(), bytes);
  return store(key, value);
}

Hresult KeyWriter::rewrite_for(const std::optional<ImageChoice>& images) {
  const char* fn = a_.routine();
  PropertyStore& props = a_.store();

  PropVariant v;
  Hresult hr = props.get_value(PKEY_AudioEngine_DeviceFormat, &v);
  // A failed read of the device format ends the attempt; the reads of engine format A and value A
  // below are not checked this way, a failed read there just skips the key.
  if (failed(hr)) {
    log_err(fn, __LINE__, "%s %d: Unable to get format %d\n", fn, kStepDeviceFormat, hr);
    return hr;
  }
  if (blob_of_at_least(hr, v, kFormatBytes)) {
    save(PKEY_AudioEngine_DeviceFormat, v, kFormatBytes);
    if (images) put_image(v.blob, images->device_format);
    if (hr = store(PKEY_AudioEngine_DeviceFormat, v); failed(hr)) {
      log_err(fn, __LINE__, "%s %d 0x%08x\n", fn, kStepDeviceFormat, static_cast<unsigned>(hr));
      return hr;
    }
  }

  v.clear();
  hr = props.get_value(PKEY_EngineFormatA, &v);
  if (blob_of_at_least(hr, v, kFormatBytes)) {
    save(PKEY_EngineFormatA, v, kFormatBytes);
    if (images) put_image(v.blob, images->engine_format);
    if (hr = store(PKEY_EngineFormatA, v); failed(hr)) {
      log_msg(ZELTO_DBG_WRN, "dummy %s %d 0x%08x\n", fn, kStepEngineFormatA, static_cast<unsigned>(hr));
      return hr;
    }
  }

  v.clear();
  hr = props.get_value(PKEY_EngineValueA, &v);
  // Value A is written even when images is empty, unlike the format keys.
  if (blob_of_at_least(hr, v, kEngineValueABytes)) {
    save(PKEY_EngineValueA, v, kEngineValueABytes);
    put_le64(v.blob.data(), kEngineValueAValue);
    if (hr = store(PKEY_EngineValueA, v); failed(hr)) {
      log_err(fn, __LINE__, "dummy %s %d 0x%08x\n", fn, kStepEngineValueA, static_cast<unsigned>(hr));
      return hr;
    }
  }
  // A null saved selects the rewriting path of the shared loop.
  return rewrite_engine_formats(images, nullptr, kStepEngineFormatsBD);
}

Hresult KeyWriter::rewrite_engine_formats(const std::optional<ImageChoice>& images, const SavedFn* saved, int step) {
  const char* fn = a_.routine();
  for (const PropertyKey* key : kEngineFormatsBD) {
    PropVariant v;
    Hresult hr = a_.store().get_value(*key, &v);
    if (failed(hr)) {
      log_err(fn, __LINE__, "%s %d: Unable to get format %d\n", fn, step, hr);
      return hr;
    }
    // A non-blob or empty value is logged and skipped, a blob shorter than kFormatBytes skipped
    // silently; none of these fails the loop.
    if (hr != kSOk || v.vt != VarType::Blob) {
      log_err(fn, __LINE__, "varConfigBuf.vt!=VT_BLOB\n");
      continue;
    }
    if (v.blob.empty()) {
      log_err(fn, __LINE__, "PKEY_Capture_Unknown4 varConfigBuf is < 0 \n");
      continue;
    }
    if (v.blob.size() < kFormatBytes) continue;
    // With saved the loop restores, without it the loop saves and rewrites; the same checks on the
    // present value apply both ways.
    if (saved != nullptr) {
      hr = put_back(*key, hr, v, kFormatBytes, (*saved)(*key));
    } else {
      save(*key, v, kFormatBytes);
      if (images) put_image(v.blob, images->engine_format);
      hr = store(*key, v);
    }
    if (failed(hr)) {
      log_err(fn, __LINE__, "%s %d 0x%08x\n", fn, step, static_cast<unsigned>(hr));
      return hr;
    }
  }
  return kSOk;
}

Hresult KeyWriter::restore(const SavedFn& saved) {
  const char* fn = a_.routine();
  PropertyStore& props = a_.store();

  PropVariant v;
  Hresult hr = props.get_value(PKEY_AudioEngine_DeviceFormat, &v);
  if (failed(hr)) {
    log_err(fn, __LINE__, "%s %d: Unable to get format %d\n", fn, kStepRestoreDeviceFormat, hr);
    return hr;
  }
  // A failed read of the device format ends the restore before put_back; any other success code
  // goes to put_back, which then leaves the key alone unless it had no stored value.
  if (hr = put_back(PKEY_AudioEngine_DeviceFormat, hr, v, kFormatBytes, saved(PKEY_AudioEngine_DeviceFormat));
      failed(hr)) {
    log_err(fn, __LINE__, "%s %d 0x%08x\n", fn, kStepRestoreDeviceFormat, static_cast<unsigned>(hr));
    return hr;
  }

  struct Restore {
    const PropertyKey* key;
    std::size_t bytes;
  };
  // Same keys and order as rewrite_for. A failed read here still reaches put_back, which removes a
  // key that had no stored value and otherwise leaves it untouched.
  for (const Restore& r :
       {Restore{&PKEY_EngineFormatA, kFormatBytes}, Restore{&PKEY_EngineValueA, kEngineValueABytes}}) {
    v.clear();
    hr = props.get_value(*r.key, &v);
    if (hr = put_back(*r.key, hr, v, r.bytes, saved(*r.key)); failed(hr)) {
      log_err(fn, __LINE__, "dummy %s %d 0x%08x\n", fn, kStepRestoreEngineA, static_cast<unsigned>(hr));
      return hr;
    }
  }
  return rewrite_engine_formats(std::nullopt, &saved, kStepRestoreEngineFormatsBD);
}

}  // namespace service
