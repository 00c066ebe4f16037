#pragma once
// A private sound server for one test, PulseAudio or PipeWire (with its session manager and its
// pulse server), in a temporary folder of its own: its own runtime, state, home and configuration
// folders, PipeWire's own session bus, the native protocol on a socket there (anonymous access),
// null sinks and sources at the rates, channels and sample formats the test asks for, and sine
// sources for tones. It never touches a desktop's server: only PULSE_SERVER, set by
// ScopedPulseServer, points this process at it.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

struct NullEndpoint {
  NullEndpoint(std::string name_, std::string description_, uint32_t rate_ = 48000, uint32_t channels_ = 2,
               std::string format_ = "s16le", std::string channel_map_ = "")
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

// A tone at half of full scale on every channel of a capture endpoint `name`. PulseAudio: the
// server's sine generator plays into a mono float null sink whose monitor is remapped as the
// source (the server's own sine source delivers only every 2 s). PipeWire (no sine module): the
// graph's own generator node plays into a virtual source's inputs.
struct SineSource {
  std::string name;
  uint32_t rate = 48000;
  uint32_t frequency = 440;
  uint32_t channels = 1;
  std::string description;  // empty: the server's own
};

enum class SoundServerKind { pulseaudio, pipewire };

// "PulseAudio" or "PipeWire", for test names.
const char* sound_server_name(SoundServerKind kind);

// The servers every sound test runs on.
inline constexpr SoundServerKind kSoundServers[] = {SoundServerKind::pulseaudio, SoundServerKind::pipewire};

inline constexpr uint32_t kServerQuantum = 0;  // the server's own period

struct PulseSetup {
  std::vector<NullEndpoint> sinks;
  std::vector<NullEndpoint> sources;
  std::vector<SineSource> sines;
  std::string default_sink;
  std::string default_source;
  SoundServerKind kind = SoundServerKind::pulseaudio;
  // PipeWire only: the graph's period in frames (its quantum, minimum and maximum alike).
  uint32_t quantum = kServerQuantum;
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
  SoundServerKind kind() const { return kind_; }
  std::string log() const;
  // "unix:<folder>/native"
  const std::string& server() const { return server_; }

  // pactl against this daemon: its exit code, its output in `output`.
  int pactl(const std::vector<std::string>& args, std::string* output = nullptr);
  // Any program run as the server's own clients are (its runtime folder and bus, PULSE_SERVER):
  // its exit code, its output in `output`.
  int run_client(const std::vector<std::string>& argv, std::string* output = nullptr);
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
  // The process ids of the server's programs (the graph, its session manager and pulse server on
  // PipeWire), in their start order.
  std::vector<pid_t> server_pids() const;
  // Stops and continues the server's processes: a server that hangs.
  void pause();
  void resume();

 private:
  struct Server {
    std::string name;
    std::unique_ptr<ChildProcess> process;
  };

  bool start_pulseaudio();
  bool start_pipewire(uint32_t quantum);
  bool start_server(const std::string& name, const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env);
  bool answers();
  uint32_t load(const std::vector<std::string>& args);
  // Starts the daemon in the folder and loads the setup's endpoints; sets ok_.
  void launch(const PulseSetup& setup);
  uint32_t add_pipewire_sine(const SineSource& sine);
  // Links two ports by name once both are there.
  bool linked(const std::string& output, const std::string& input);
  // Waits until pactl's list of `what` ("sinks", "sources") names `name`.
  bool listed(const std::string& what, const std::string& name);
  // Waits until the server reports `name` as its default `what` ("Sink", "Source").
  bool default_is(const std::string& what, const std::string& name);

  TempDir dir_;
  SoundServerKind kind_;
  std::string server_;
  std::map<std::string, std::string> env_;  // the server's processes' environment
  // In start order; the session bus first on PipeWire.
  std::vector<Server> servers_;
  // PipeWire's tones' generators (the client that owns each generator node), by the module
  // index of the source they play into.
  std::map<uint32_t, std::unique_ptr<ChildProcess>> players_;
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
