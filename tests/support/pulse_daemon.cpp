#include "tests/support/pulse_daemon.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/rig_realtime.h"

namespace testing_support {

namespace {

constexpr const char* kPulseAudio = "/usr/bin/pulseaudio";
constexpr const char* kPipeWire = "/usr/bin/pipewire";
constexpr const char* kWirePlumber = "/usr/bin/wireplumber";
constexpr const char* kPipeWirePulse = "/usr/bin/pipewire-pulse";
constexpr const char* kPwLink = "/usr/bin/pw-link";
constexpr const char* kPipeWireTone = ZELTO_TOOLS_DIR "/pipewire-tone";
constexpr const char* kToneReady = "ready\n";
constexpr const char* kGeneratorSuffix = "_generator";
// The generator's ports, as the session manager names a stereo source's.
constexpr const char* kStereoPorts[] = {"FL", "FR"};
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kNice = "/usr/bin/nice";
// The raised priority a desktop gives its sound server's processes (PulseAudio's --high-priority,
// PipeWire's own real-time module): without it a pulse server's main loop on a machine with every
// core busy feeds its streams late, and a tone played through it gets gaps.
constexpr const char* kServerNice = "-11";
constexpr const char* kPactl = "/usr/bin/pactl";
constexpr const char* kServerVariable = "PULSE_SERVER";
constexpr const char* kBusVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr const char* kPipeWireSocket = "pipewire-0";
constexpr const char* kQuantumFile = "config/pipewire/pipewire.conf.d/quantum.conf";
// The graph's rate when no client asks for another.
constexpr const char* kPipeWireClockRate = "48000";
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kCommandLimit = std::chrono::seconds(10);
constexpr std::filesystem::perms kPrivateFolder = std::filesystem::perms::owner_all;
// The generator's tone: half of full scale, as the server's own sine module plays it.
constexpr const char* kSineAmplitude = "0.5";

// Module arguments keep a value with spaces together when the spaces are escaped.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\\' || c == '"' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// The description as pipewire-pulse takes it: a top-level property in double quotes (inside a
// property list it splits at the first space and keeps escapes literally).
std::string pipewire_description(const std::string& description) {
  return "device.description=\"" + description + "\"";
}

std::vector<std::string> endpoint_args(const NullEndpoint& e, bool sink, SoundServerKind kind) {
  const bool pipewire = kind == SoundServerKind::pipewire;
  std::vector<std::string> args;
  // pipewire-pulse has no null source: a null sink that presents itself as a source.
  args.push_back(sink || pipewire ? "module-null-sink" : "module-null-source");
  args.push_back((sink || pipewire ? "sink_name=" : "source_name=") + e.name);
  if (!sink && pipewire) args.push_back("media.class=Audio/Source/Virtual");
  args.push_back("rate=" + std::to_string(e.rate));
  args.push_back("channels=" + std::to_string(e.channels));
  args.push_back("format=" + e.format);
  if (!e.channel_map.empty()) args.push_back("channel_map=" + e.channel_map);
  if (e.description.empty()) return args;
  if (pipewire) {
    args.push_back(pipewire_description(e.description));
  } else {
    // The null source takes its description directly, the null sink as a property.
    args.push_back(sink ? "sink_properties=device.description=\"" + escaped(e.description) + "\""
                        : "description=\"" + escaped(e.description) + "\"");
  }
  return args;
}

// The mono feed on one or both channels of a remapped source.
std::string channel_maps(uint32_t channels, bool master) {
  if (channels == 1) return "mono";
  return master ? "mono,mono" : "front-left,front-right";
}

}  // namespace

const char* sound_server_name(SoundServerKind kind) {
  return kind == SoundServerKind::pipewire ? "PipeWire" : "PulseAudio";
}

PulseDaemon::PulseDaemon(const PulseSetup& setup) : kind_(setup.kind) { launch(setup); }

bool PulseDaemon::restart(const PulseSetup& setup) {
  stop();
  ok_ = false;
  launch(setup);
  return ok_;
}

void PulseDaemon::launch(const PulseSetup& setup) {
  ok_ = kind_ == SoundServerKind::pipewire ? start_pipewire(setup.quantum) : start_pulseaudio();
  if (!ok_) return;
  for (const NullEndpoint& s : setup.sinks) ok_ = ok_ && add_sink(s) != kNoModule;
  for (const NullEndpoint& s : setup.sources) ok_ = ok_ && add_source(s) != kNoModule;
  for (const SineSource& s : setup.sines) ok_ = ok_ && add_sine(s) != kNoModule;
  if (!setup.default_sink.empty()) ok_ = ok_ && set_default_sink(setup.default_sink);
  if (!setup.default_source.empty()) ok_ = ok_ && set_default_source(setup.default_source);
}

bool PulseDaemon::start_server(const std::string& name, const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env) {
  // A desktop's sound server keeps its periods whatever the session's other programs do; with
  // every core of the test machine busy it runs as the rig's other stand-ins do, so that what a
  // test hears is the client's doing and not a server starved by the load.
  std::vector<std::string> command = rig_realtime_prefix();
  command.insert(command.end(), argv.begin(), argv.end());
  servers_.push_back({name, std::make_unique<ChildProcess>(command, env, dir_ / (name + ".log"))});
  return servers_.back().process->running();
}

bool PulseDaemon::answers() {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (Server& s : servers_) {
      if (!s.process->running()) return false;
    }
    if (pactl({"info"}) == 0) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

bool PulseDaemon::start_pulseaudio() {
  namespace fs = std::filesystem;
  server_ = "unix:" + dir_.path() + "/native";
  for (const char* sub : {"runtime", "state", "home"}) fs::create_directories(dir_ / sub);
  // Only the socket module: every endpoint is loaded below, so a failure names its own line.
  const std::string script = dir_ / "daemon.pa";
  write_file(script, "load-module module-native-protocol-unix auth-anonymous=1 socket=" + dir_.path() + "/native\n");
  env_ = {
      {"PULSE_RUNTIME_PATH", dir_ / "runtime"}, {"PULSE_STATE_PATH", dir_ / "state"}, {"HOME", dir_ / "home"},
      {"XDG_RUNTIME_DIR", dir_ / "runtime"},    {"XDG_CONFIG_HOME", dir_ / "home"},   {kServerVariable, ""},
  };
  // The server runs as a desktop's does: its device threads in the real-time class and its main
  // thread at a raised priority, where the test may give them (else it runs on without). A server
  // at normal priority on a machine with every core busy falls behind, takes two periods at once
  // from its clients and plays silence where their audio is late.
  // PulseAudio sets its main thread back to the normal policy at its start (only its device
  // threads take the real-time class of their own): that thread reads the clients' audio and asks
  // them for more, and with every core busy it came up to 30 ms late, longer than a 30 ms stream
  // holds. It goes into the rig's policy once the server answers, as the other stand-ins run.
  return start_server(
             "pulseaudio",
             {kPulseAudio, "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
              "--realtime=yes", "--high-priority=yes", "--log-target=stderr", "-F", script},
             env_) &&
         answers() && (rig_realtime_prefix().empty() || raise_normal_threads(servers_.back().process->pid()));
}

// As a desktop session runs it: the session bus, the graph, its session manager (which links
// streams to endpoints and keeps the defaults) and the pulse server, each a process of its own
// with the runtime folder's socket, reached by PULSE_SERVER.
bool PulseDaemon::start_pipewire(uint32_t quantum) {
  namespace fs = std::filesystem;
  const std::string runtime = dir_ / "runtime";
  server_ = "unix:" + runtime + "/pulse/native";
  for (const char* sub : {"runtime", "home", "config/pipewire/pipewire.conf.d", "state", "data"}) {
    fs::create_directories(dir_ / sub);
  }
  fs::permissions(runtime, kPrivateFolder, fs::perm_options::replace);
  if (quantum != kServerQuantum) {
    const std::string q = std::to_string(quantum);
    write_file(dir_ / kQuantumFile,
               "context.properties = {\n  default.clock.rate = " + std::string(kPipeWireClockRate) +
                   "\n  default.clock.quantum = " + q + "\n  default.clock.min-quantum = " + q +
                   "\n  default.clock.max-quantum = " + q + "\n}\n");
  }
  env_ = {
      {"XDG_RUNTIME_DIR", runtime},
      {"HOME", dir_ / "home"},
      {"XDG_CONFIG_HOME", dir_ / "config"},
      {"XDG_STATE_HOME", dir_ / "state"},
      {"XDG_DATA_HOME", dir_ / "data"},
      {kServerVariable, ""},
      {"PULSE_RUNTIME_PATH", ""},
      {"PIPEWIRE_REMOTE", ""},
      {"PIPEWIRE_RUNTIME_DIR", ""},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
  };
  // The bus prints its address on its first line; a bus of an earlier start (a restart) has left
  // its own address in the log.
  const std::string bus_log = dir_ / "dbus.log";
  std::filesystem::remove(bus_log);
  if (!start_server("dbus", {kDbusDaemon, "--session", "--nofork", "--nopidfile", "--print-address=1"}, env_)) {
    return false;
  }
  if (!wait_for_text(bus_log, "\n", std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit))) {
    return false;
  }
  const std::string address = read_file(bus_log);
  env_[kBusVariable] = address.substr(0, address.find('\n'));
  if (!start_server("pipewire", {kNice, "-n", kServerNice, kPipeWire}, env_)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!file_exists(runtime + "/" + kPipeWireSocket) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
  return start_server("wireplumber", {kNice, "-n", kServerNice, kWirePlumber}, env_) &&
         start_server("pipewire-pulse", {kNice, "-n", kServerNice, kPipeWirePulse}, env_) && answers();
}

PulseDaemon::~PulseDaemon() { stop(); }

void PulseDaemon::stop() {
  players_.clear();
  // The reverse of the start order: the pulse server before the graph, the bus last.
  while (!servers_.empty()) {
    servers_.back().process->signal(SIGTERM);
    servers_.back().process->wait(kCommandLimit);  // the destructor kills what is left
    servers_.pop_back();
  }
}

std::vector<pid_t> PulseDaemon::server_pids() const {
  std::vector<pid_t> pids;
  for (const Server& s : servers_) {
    if (s.name != "dbus") pids.push_back(s.process->pid());
  }
  return pids;
}

void PulseDaemon::pause() {
  for (Server& s : servers_) {
    if (s.name != "dbus") s.process->signal(SIGSTOP);
  }
}

void PulseDaemon::resume() {
  for (Server& s : servers_) s.process->signal(SIGCONT);
}

std::string PulseDaemon::log() const {
  namespace fs = std::filesystem;
  std::string out;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    if (entry.path().extension() != ".log") continue;
    out += "--- " + entry.path().filename().string() + "\n" + read_file(entry.path().string());
  }
  return out;
}

int PulseDaemon::pactl(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{kPactl};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_client(argv, output);
}

int PulseDaemon::run_client(const std::vector<std::string>& argv, std::string* output) {
  const std::string out = dir_ / ("client-" + std::to_string(++runs_) + ".out");
  std::map<std::string, std::string> env = env_;
  env[kServerVariable] = server_;
  int rc;
  {
    ChildProcess child(argv, env, out);
    rc = child.wait(kCommandLimit);
  }
  if (output != nullptr) *output = read_file(out);
  std::filesystem::remove(out);
  return rc;
}

uint32_t PulseDaemon::load(const std::vector<std::string>& args) {
  std::vector<std::string> all{"load-module"};
  all.insert(all.end(), args.begin(), args.end());
  std::string out;
  if (pactl(all, &out) != 0) return kNoModule;
  return static_cast<uint32_t>(std::strtoul(out.c_str(), nullptr, 10));
}

uint32_t PulseDaemon::add_sink(const NullEndpoint& sink) { return load(endpoint_args(sink, true, kind_)); }
uint32_t PulseDaemon::add_source(const NullEndpoint& source) { return load(endpoint_args(source, false, kind_)); }

uint32_t PulseDaemon::add_sine(const SineSource& sine) {
  if (kind_ == SoundServerKind::pipewire) return add_pipewire_sine(sine);
  const std::string feed = sine.name + "_feed";
  if (add_sink({feed, "", sine.rate, 1, "float32le"}) == kNoModule) return kNoModule;
  if (load({"module-sine", "sink=" + feed, "frequency=" + std::to_string(sine.frequency)}) == kNoModule) {
    return kNoModule;
  }
  // The tone on every channel of the source.
  std::vector<std::string> args{"module-remap-source",
                                "master=" + feed + ".monitor",
                                "source_name=" + sine.name,
                                "channels=" + std::to_string(sine.channels),
                                "master_channel_map=" + channel_maps(sine.channels, true),
                                "channel_map=" + channel_maps(sine.channels, false)};
  if (!sine.description.empty()) {
    args.push_back("source_properties='device.description=\"" + sine.description + "\"'");
  }
  return load(args);
}

// The graph's own generator plays into the inputs of a virtual source, so that the tone is
// computed in the server's cycle: a generator process feeding the server through a pulse stream
// gets its turns late on a busy machine, and the tone then loses or repeats whole periods.
uint32_t PulseDaemon::add_pipewire_sine(const SineSource& sine) {
  const uint32_t module = add_source({sine.name, sine.description, sine.rate, sine.channels, "float32le"});
  if (module == kNoModule || !listed("sources", sine.name)) return kNoModule;
  const std::string generator = sine.name + kGeneratorSuffix;
  const std::string log = dir_ / (generator + ".log");
  auto tone = std::make_unique<ChildProcess>(
      std::vector<std::string>{kPipeWireTone, generator, std::to_string(sine.frequency), kSineAmplitude}, env_, log);
  if (!wait_for_text(log, kToneReady, std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit))) {
    return kNoModule;
  }
  // The generator's ports come once the session manager has set it up; each of the source's
  // channels takes the tone.
  for (uint32_t c = 0; c < sine.channels; ++c) {
    const std::string input =
        sine.name + ":input_" + (sine.channels == 1 ? std::string("MONO") : kStereoPorts[c % std::size(kStereoPorts)]);
    const std::string output = generator + ":capture_" + kStereoPorts[c % std::size(kStereoPorts)];
    if (!linked(output, input)) return kNoModule;
  }
  players_[module] = std::move(tone);
  return module;
}

bool PulseDaemon::linked(const std::string& output, const std::string& input) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (run_client({kPwLink, output, input}) == 0) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

bool PulseDaemon::listed(const std::string& what, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out;
    if (pactl({"list", "short", what}, &out) == 0 && out.find("\t" + name + "\t") != std::string::npos) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

bool PulseDaemon::default_is(const std::string& what, const std::string& name) {
  const std::string line = "Default " + what + ": " + name + "\n";
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out;
    if (pactl({"info"}, &out) == 0 && out.find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

bool PulseDaemon::unload(uint32_t module) {
  players_.erase(module);  // a tone's generator goes before its source
  return pactl({"unload-module", std::to_string(module)}) == 0;
}

// PipeWire's session manager applies a default a moment after it was set: it counts once the
// server reports it.
bool PulseDaemon::set_default_sink(const std::string& name) {
  return pactl({"set-default-sink", name}) == 0 && default_is("Sink", name);
}
bool PulseDaemon::set_default_source(const std::string& name) {
  return pactl({"set-default-source", name}) == 0 && default_is("Source", name);
}

uint32_t PulseDaemon::add_monitor_source(const std::string& sink, const std::string& name) {
  return load({"module-remap-source", "master=" + sink + ".monitor", "source_name=" + name});
}

ScopedPulseServer::ScopedPulseServer(const std::string& server) {
  if (const char* v = std::getenv(kServerVariable)) {
    had_ = true;
    saved_ = v;
  }
  setenv(kServerVariable, server.c_str(), 1);
}

ScopedPulseServer::~ScopedPulseServer() {
  if (had_) setenv(kServerVariable, saved_.c_str(), 1);
  else unsetenv(kServerVariable);
}

}  // namespace testing_support
