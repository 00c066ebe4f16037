#pragma once
// One attempt of the format changer on the default endpoint of a flow: COM for the call, the
// enumerator, the endpoint, its property store and an audio client, released in reverse order
// (and COM left) when the attempt ends, whichever step ended it. Also the rewriting and restoring
// of the format keys in the endpoint's property store.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/core_audio.h"
#include "service/format_images.h"

namespace service {

using platform::audio::Hresult;

constexpr Hresult kAttemptOpened = platform::audio::kSOk;

class EndpointAttempt {
 public:
  // `routine` names the caller in its error lines.
  EndpointAttempt(const char* routine, int flow) : routine_(routine), flow_(flow) {}
  ~EndpointAttempt();
  EndpointAttempt(const EndpointAttempt&) = delete;
  EndpointAttempt& operator=(const EndpointAttempt&) = delete;

  // The changer opens the property store before it activates the audio client, the rollback the
  // other way round.
  enum class Order { StoreFirst, ClientFirst };
  // Enters COM, finds the default endpoint, opens its store (and, with ClientFirst, activates the
  // audio client first), reads and logs its name. kAttemptOpened, or the failing step's code
  // after its error line.
  Hresult open(Order order);
  bool is_desk_phone() const;
  const std::string& endpoint_id() const { return id_; }

  // Activates the audio client if needed and reads the mix format; `step` numbers the error line.
  Hresult read_mix_format(int step);
  const platform::audio::WaveFormat& mix() const { return mix_; }
  // The dotted line, the headline with the flow's name, the mix format, the dotted line.
  void log_details(const char* headline_format, const char* flow_text) const;
  void log_details_after_rollback(const char* flow_text) const;
  // Initialises the audio client in shared mode with the present mix format.
  Hresult test_initialize();

  const char* routine() const { return routine_; }
  platform::audio::PropertyStore& store() { return *store_; }

 private:
  Hresult activate(int step);

  const char* routine_;
  int flow_;
  bool com_entered_ = false;
  std::shared_ptr<platform::audio::DeviceEnumerator> enumerator_;
  std::shared_ptr<platform::audio::Device> device_;
  std::shared_ptr<platform::audio::PropertyStore> store_;
  std::shared_ptr<platform::audio::AudioClient> client_;
  std::string id_;
  std::string name_;
  platform::audio::WaveFormat mix_{};
};

// A key's state before the changer wrote it: the bytes of its value that matter, and whether
// that value was stored at all (the device format has a value before one is stored: the device's
// own format). A key that had no stored value is put back by removing the stored one.
struct PreviousValue {
  bool stored = false;
  std::vector<uint8_t> bytes;
};

// Rewrites or restores the format keys of an attempt's endpoint.
class KeyWriter {
 public:
  // Told a key's previous state before the key is written.
  using SaveFn = std::function<void(const platform::audio::PropertyKey&, const PreviousValue&)>;
  // The saved previous state of a key, or null.
  using SavedFn = std::function<const PreviousValue*(const platform::audio::PropertyKey&)>;

  KeyWriter(EndpointAttempt& attempt, SaveFn save) : a_(attempt), save_(std::move(save)) {}

  // Puts the images into the keys (none for an endpoint of other than 1 or 2 channels)
  // and 100000 into PKEY_EngineValueA. kSOk, or the code of the step that ended the attempt.
  Hresult rewrite_for(const std::optional<ImageChoice>& images);
  // Puts each key back into its saved state: its saved bytes where the key still holds a blob of
  // the size needed, or no stored value where it had none.
  Hresult restore(const SavedFn& saved);

 private:
  // Stores and commits one value. kSOk or the failing call's code.
  Hresult store(const platform::audio::PropertyKey& key, const platform::audio::PropVariant& value);
  // Tells save_ the key's present state (`bytes` of `value` matter).
  void save(const platform::audio::PropertyKey& key, const platform::audio::PropVariant& value, std::size_t bytes);
  // Puts one key back from `previous` (see restore); `value` is its present value, read with
  // result `read`. kSOk when done or when there is nothing to do, else the failing call's code.
  Hresult put_back(const platform::audio::PropertyKey& key, Hresult read, platform::audio::PropVariant& value,
                   std::size_t bytes, const PreviousValue* previous);
  Hresult rewrite_engine_formats(const std::optional<ImageChoice>& images, const SavedFn* saved, int step);

  EndpointAttempt& a_;
  SaveFn save_;
};

}  // namespace service
