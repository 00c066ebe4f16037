/*
 * Gives the audio server's endpoints the enumerator, device and property-store interfaces,
 * together with per-thread COM initialization counting. The enumerator builds devices from the
 * connection's endpoint lists and its records of gone endpoints. A device keeps only its
 * connection, flow and id, and looks the endpoint up again on each call before opening a property
 * store or activating an audio client. A property store shows the values read when it was made;
 * set_value changes them at once in memory, but only commit writes the staged changes and removals
 * and then reads the values back. Most entry points can be failed by an injected fault, with
 * kEFail.
 */
#include "platform/audio/core_audio.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/audio/endpoint_store.h"
#include "platform/audio/pulse_connection.h"
#include "platform/os/fault.h"

namespace platform::audio {

namespace {

// An injected fault fails a call with this result unless the call names another.
constexpr Hresult kInjectedFault = kEFail;

// ---- COM apartment bookkeeping ------------------------------------------------------------------

thread_local int com_entries = 0;
// Each thread has its own count and apartment; the apartment is only compared while com_entries is
// nonzero, so the first com_initialize on a thread always sets it.
thread_local Apartment com_apartment = Apartment::MultiThreaded;

// ---- property store ---------------------------------------------------------------------------

class PulsePropertyStore final : public PropertyStore {
 public:
  // values_ is built from info_ after info_ has been moved in; this works only because info_ is
  // declared before values_.
  PulsePropertyStore(StoreAccess access, EndpointInfo info, std::string friendly_name)
      : access_(access),
        info_(std::move(info)),
        friendly_name_(std::move(friendly_name)),
        values_(read_endpoint_values(info_.flow, info_.id)) {}

  // The lookup order is: the friendly name, then stored blobs, then the computed device format.
  // Any other key gives kSOk with the cleared, empty value.
  Hresult get_value(const PropertyKey& key, PropVariant* value) override {
    if (value == nullptr) return kEPointer;
    if (take_fault("property_store_get")) return kInjectedFault;
    value->clear();
    if (key == kPkeyDeviceFriendlyName) {
      value->vt = VarType::LpWStr;
      value->text = friendly_name_;
      return kSOk;
    }
    for (const auto& [k, data] : values_) {
      if (k == key) {
        value->vt = VarType::Blob;
        value->blob = data;
        return kSOk;
      }
    }
    // The device format key always has a value: the device's own format until one is stored.
    if (key == kPkeyAudioEngineDeviceFormat) {
      // If the spec has no wave format, the value stays empty and the call still succeeds.
      if (auto own = format_of_spec(info_.spec, info_.map)) {
        value->vt = VarType::Blob;
        value->blob.resize(kWaveFormatExtensibleBytes);
        encode_wave_format(*own, value->blob.data());
      }
    }
    return kSOk;
  }

  // An empty value deletes the key: it is dropped from what the store shows and from the pending
  // writes, and recorded once for removal. A blob is put into both lists and cancels any pending
  // removal for that key. Only commit makes either change lasting.
  Hresult set_value(const PropertyKey& key, const PropVariant& value) override {
    if (take_fault("property_store_set")) return kInjectedFault;
    if (access_ == StoreAccess::Read) return kStgEAccessDenied;
    // The name is the server's; the store keeps binary values only.
    if (key == kPkeyDeviceFriendlyName) return kEInvalidArg;
    if (value.vt == VarType::Empty) {
      erase(values_, key);
      erase(changed_, key);
      if (std::find(removed_.begin(), removed_.end(), key) == removed_.end()) removed_.push_back(key);
      return kSOk;
    }
    if (value.vt != VarType::Blob) return kEInvalidArg;
    auto put = [&](StoredValues& into) {
      auto it = std::find_if(into.begin(), into.end(), [&](const auto& e) { return e.first == key; });
      if (it != into.end()) it->second = value.blob;
      else into.emplace_back(key, value.blob);
    };
    put(values_);
    put(changed_);
    std::erase(removed_, key);
    return kSOk;
  }

  // Looks only at stored values, so the computed device format does not count as stored.
  bool has_stored_value(const PropertyKey& key) override {
    return std::any_of(values_.begin(), values_.end(), [&](const auto& e) { return e.first == key; });
  }

  // If the write fails, the staged changes and removals are kept, so a later commit tries them
  // again. On success the values are read back, and the store then shows what is actually stored.
  Hresult commit() override {
    if (take_fault("property_store_commit")) return kInjectedFault;
    if (access_ == StoreAccess::Read) return kStgEAccessDenied;
    if (changed_.empty() && removed_.empty()) return kSOk;
    const int err = write_endpoint_values(info_.flow, info_.id, changed_, removed_);
    if (err == EACCES || err == EPERM || err == EROFS) return kEAccessDenied;
    if (err != 0) return kEFail;
    changed_.clear();
    removed_.clear();
    values_ = read_endpoint_values(info_.flow, info_.id);
    return kSOk;
  }

 private:
  static void erase(StoredValues& from, const PropertyKey& key) {
    std::erase_if(from, [&](const auto& e) { return e.first == key; });
  }

  StoreAccess access_;
  EndpointInfo info_;
  std::string friendly_name_;
  StoredValues values_;               // what this store shows
  StoredValues changed_;              // what commit writes
  std::vector<PropertyKey> removed_;  // what commit removes
};

// ---- endpoint ---------------------------------------------------------------------------------

class PulseDevice final : public Device {
 public:
  PulseDevice(std::shared_ptr<Connection> conn, DataFlow flow, std::string id)
      : conn_(std::move(conn)), flow_(flow), id_(std::move(id)) {}

  std::string id() const override { return id_; }
  DataFlow flow() const override { return flow_; }

  Hresult get_state(uint32_t* state) override {
    if (state == nullptr) return kEPointer;
    EndpointInfo info;
    *state = succeeded(conn_->find(flow_, id_, &info)) ? kDeviceStateActive : kDeviceStateNotPresent;
    return kSOk;
  }

  Hresult open_property_store(StoreAccess access, std::shared_ptr<PropertyStore>* out) override {
    if (out == nullptr) return kEPointer;
    out->reset();
    if (take_fault("device_open_property_store")) return kInjectedFault;
    EndpointInfo info;
    Hresult hr = lookup(&info);
    // An endpoint that went away keeps the properties it had, also while its server is away.
    if ((hr == kAudclntEDeviceInvalidated || hr == kAudclntEServiceNotRunning) &&
        succeeded(conn_->find_gone(id_, &info)) && info.flow == flow_) {
      hr = kSOk;
    }
    if (failed(hr)) return hr;
    std::string name = conn_->friendly_name(info);
    *out = std::make_shared<PulsePropertyStore>(access, std::move(info), std::move(name));
    return kSOk;
  }

  Hresult activate_audio_client(std::shared_ptr<AudioClient>* out) override {
    if (out == nullptr) return kEPointer;
    out->reset();
    if (take_fault("device_activate")) return kInjectedFault;
    EndpointInfo info;
    // The lookup only checks that the endpoint exists; the client is made from the id.
    if (Hresult hr = lookup(&info); failed(hr)) return hr;
    return make_audio_client(conn_, flow_, id_, out);
  }

 private:
  // The endpoint as the server has it now; a gone endpoint invalidates the object.
  Hresult lookup(EndpointInfo* info) {
    Hresult hr = conn_->find(flow_, id_, info);
    // Only kENotFound is mapped; other errors, such as an absent server, pass through unchanged.
    return hr == kENotFound ? kAudclntEDeviceInvalidated : hr;
  }

  std::shared_ptr<Connection> conn_;
  DataFlow flow_;
  std::string id_;
};

// ---- enumerator -------------------------------------------------------------------------------

class PulseEnumerator final : public DeviceEnumerator {
 public:
  explicit PulseEnumerator(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~PulseEnumerator() override {
    // Every client still registered through this enumerator is removed from the connection.
    for (NotificationClient* c : registered_) conn_->remove_notification_client(this, c);
  }

  // The role is ignored, so every role gets the same default endpoint.
  Hresult get_default_audio_endpoint(DataFlow flow, Role, std::shared_ptr<Device>* out) override {
    if (out == nullptr) return kEPointer;
    out->reset();
    if (take_fault("get_default_audio_endpoint")) return kInjectedFault;
    if (flow != DataFlow::Render && flow != DataFlow::Capture) return kEInvalidArg;
    std::string id;
    if (Hresult hr = conn_->default_id(flow, &id); failed(hr)) return hr;
    *out = std::make_shared<PulseDevice>(conn_, flow, id);
    return kSOk;
  }

  Hresult get_device(std::string_view id, std::shared_ptr<Device>* out) override {
    if (out == nullptr) return kEPointer;
    out->reset();
    if (take_fault("enumerator_get_device")) return kInjectedFault;
    EndpointInfo info;
    // A known id gives kSOk, an unknown one falls back to the gone records, and with the server
    // away a gone record still turns the error into kSOk.
    Hresult hr = conn_->find_any(id, &info);
    // Endpoints that went away are still known by their id, as not present (also while their
    // server is away).
    if (hr == kENotFound) hr = conn_->find_gone(id, &info);
    else if (hr == kAudclntEServiceNotRunning && succeeded(conn_->find_gone(id, &info))) hr = kSOk;
    if (failed(hr)) return hr;
    *out = std::make_shared<PulseDevice>(conn_, info.flow, info.id);
    return kSOk;
  }

  Hresult enum_audio_endpoints(DataFlow flow, uint32_t state_mask, std::vector<std::shared_ptr<Device>>* out) override {
    if (out == nullptr) return kEPointer;
    out->clear();
    // A zero mask, or one with bits outside kDeviceStateMaskAll, is rejected. The output lists
    // render before capture, and active before not-present within each flow.
    if (state_mask == 0 || (state_mask & ~kDeviceStateMaskAll) != 0) return kEInvalidArg;
    // The server's endpoints are all active; the ones that went away are not present.
    for (DataFlow f : {DataFlow::Render, DataFlow::Capture}) {
      if (flow != DataFlow::All && flow != f) continue;
      if ((state_mask & kDeviceStateActive) != 0) {
        std::vector<EndpointInfo> infos;
        if (Hresult hr = conn_->list(f, &infos); failed(hr)) return hr;
        for (EndpointInfo& i : infos) out->push_back(std::make_shared<PulseDevice>(conn_, f, i.id));
      }
      if ((state_mask & kDeviceStateNotPresent) != 0) {
        for (EndpointInfo& i : conn_->gone(f)) out->push_back(std::make_shared<PulseDevice>(conn_, f, i.id));
      }
    }
    return kSOk;
  }

  Hresult register_endpoint_notification_callback(NotificationClient* client) override {
    if (client == nullptr) return kEPointer;
    {
      std::lock_guard<std::mutex> guard(registered_lock_);
      // Kept here as well, so the destructor can remove any clients still registered; duplicates
      // are allowed.
      registered_.push_back(client);
    }
    conn_->add_notification_client(this, client);
    return kSOk;
  }

  Hresult unregister_endpoint_notification_callback(NotificationClient* client) override {
    {
      std::lock_guard<std::mutex> guard(registered_lock_);
      auto it = std::find(registered_.begin(), registered_.end(), client);
      if (it == registered_.end()) return kENotFound;
      registered_.erase(it);
    }
    conn_->remove_notification_client(this, client);
    return kSOk;
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::mutex registered_lock_;  // guards registered_
  std::vector<NotificationClient*> registered_;
};

}  // namespace

// Example: the first call asking for MultiThreaded gives kSOk and a count of 1; a second
// MultiThreaded call gives kSFalse and a count of 2; asking for another apartment on that thread
// then gives kRpcEChangedMode and leaves the count unchanged.
Hresult com_initialize(Apartment apartment) {
  if (take_fault("com_initialize")) return kInjectedFault;
  if (com_entries == 0) {
    com_apartment = apartment;
    com_entries = 1;
    return kSOk;
  }
  if (com_apartment != apartment) return kRpcEChangedMode;
  ++com_entries;
  return kSFalse;
}

void com_uninitialize() {
  // Extra calls at zero are ignored. Once the count is back to zero, the next com_initialize may
  // choose a different apartment.
  if (com_entries > 0) --com_entries;
}

Hresult create_device_enumerator(std::shared_ptr<DeviceEnumerator>* out) {
  if (out == nullptr) return kEPointer;
  out->reset();
  if (take_fault("create_device_enumerator")) return kInjectedFault;
  std::shared_ptr<Connection> conn;
  if (Hresult hr = Connection::get(&conn); failed(hr)) return hr;
  *out = std::make_shared<PulseEnumerator>(std::move(conn));
  return kSOk;
}

Hresult set_default_endpoint(DataFlow flow, std::string_view id) {
  // Any flow other than Render or Capture, such as All, is rejected before the connection is
  // fetched.
  if (flow != DataFlow::Render && flow != DataFlow::Capture) return kEInvalidArg;
  std::shared_ptr<Connection> conn;
  if (Hresult hr = Connection::get(&conn); failed(hr)) return hr;
  return conn->set_default(flow, std::string(id));
}

}  // namespace platform::audio
