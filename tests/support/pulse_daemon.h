#pragma once
// A private PulseAudio daemon for one test: its own runtime, state and home folders in a
// temporary folder, the native protocol on a socket there (anonymous access), null sinks and
// sources at the rates, channels and sample formats the test asks for, and sine sources for
// tones. It never touches a desktop's server: only PULSE_SERVER, set by ScopedPulseServer,
// points this process at it.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

struct NullEndpoint {
  NullEndpoint(std::string name_, std::string description_, uint32_t rate_ = 48000,
               uint32_t channels_ = 2, std::string format_ = "s16le", std::string channel_map_ = "")
      : name(std::move(name_)),
        description(std::move(description_)),
        rate(rate_),
        channels(channels_),
        format(std::move(format_)),
        channel_map(std::move(channel_map_)) {}
  std::string name;
  std::string description;
  uint32_t rate;
  uint32_t channels;
  std::string format;       // the server's sample format name
  std::string channel_map;  // empty: the server's default for the channel count
};

// A tone on a capture endpoint: a sine played into a mono float null sink whose monitor is
// remapped as the source `name` (the server's own sine source delivers only every 2 s).
struct SineSource {
  std::string name;
  uint32_t rate = 48000;
  uint32_t frequency = 440;
};

struct PulseSetup {
  std::vector<NullEndpoint> sinks;
  std::vector<NullEndpoint> sources;
  std::vector<SineSource> sines;
  std::string default_sink;
  std::string default_source;
};

constexpr uint32_t kNoModule = 0xFFFFFFFFu;

class PulseDaemon {
 public:
  explicit PulseDaemon(const PulseSetup& setup);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // Whether the daemon answers; the log tells why not.
  bool ok() const { return ok_; }
  std::string log() const;
  // "unix:<folder>/native"
  const std::string& server() const { return server_; }

  // pactl against this daemon: its exit code, its output in `output`.
  int pactl(const std::vector<std::string>& args, std::string* output = nullptr);
  // Module index of the loaded endpoint, or kNoModule.
  uint32_t add_sink(const NullEndpoint& sink);
  uint32_t add_source(const NullEndpoint& source);
  uint32_t add_sine(const SineSource& sine);
  bool unload(uint32_t module);
  bool set_default_sink(const std::string& name);
  bool set_default_source(const std::string& name);
  // A capture endpoint that hears what the sink plays (its monitor remapped as a source of its
  // own, so the layer's capture client can record it).
  uint32_t add_monitor_source(const std::string& sink, const std::string& name);
  // Ends the daemon now (its clients see the server go away).
  void stop();
  // Ends the daemon (if it runs) and starts a new one on the same socket with `setup`: a server
  // that went away and came back. Whether the new one answers, as ok().
  bool restart(const PulseSetup& setup);
  // Stops and continues the daemon's process: a server that hangs.
  void pause();
  void resume();

 private:
  uint32_t load(const std::vector<std::string>& args);
  // Starts the daemon in the folder and loads the setup's endpoints; sets ok_.
  void launch(const PulseSetup& setup);

  TempDir dir_;
  std::string server_;
  std::unique_ptr<ChildProcess> daemon_;
  bool ok_ = false;
  int runs_ = 0;
};

// Points PULSE_SERVER of this process at a daemon for the object's lifetime.
class ScopedPulseServer {
 public:
  explicit ScopedPulseServer(const std::string& server);
  ~ScopedPulseServer();
  ScopedPulseServer(const ScopedPulseServer&) = delete;
  ScopedPulseServer& operator=(const ScopedPulseServer&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

}  // namespace testing_support
