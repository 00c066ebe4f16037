#include "tests/support/pulse_daemon.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace testing_support {

namespace {

constexpr const char* kPulseAudio = "/usr/bin/pulseaudio";
constexpr const char* kPactl = "/usr/bin/pactl";
constexpr const char* kServerVariable = "PULSE_SERVER";
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kCommandLimit = std::chrono::seconds(10);

// Module arguments keep a value with spaces together when the spaces are escaped.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\\' || c == '"' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> endpoint_args(const NullEndpoint& e, bool sink) {
  std::vector<std::string> args;
  args.push_back(sink ? "module-null-sink" : "module-null-source");
  args.push_back((sink ? "sink_name=" : "source_name=") + e.name);
  args.push_back("rate=" + std::to_string(e.rate));
  args.push_back("channels=" + std::to_string(e.channels));
  args.push_back("format=" + e.format);
  if (!e.channel_map.empty()) args.push_back("channel_map=" + e.channel_map);
  if (!e.description.empty()) {
    // The null source takes its description directly, the null sink as a property.
    args.push_back(sink ? "sink_properties=device.description=\"" + escaped(e.description) + "\""
                        : "description=\"" + escaped(e.description) + "\"");
  }
  return args;
}

}  // namespace

PulseDaemon::PulseDaemon(const PulseSetup& setup) : server_("unix:" + dir_.path() + "/native") { launch(setup); }

bool PulseDaemon::restart(const PulseSetup& setup) {
  stop();
  ok_ = false;
  launch(setup);
  return ok_;
}

void PulseDaemon::launch(const PulseSetup& setup) {
  namespace fs = std::filesystem;
  for (const char* sub : {"runtime", "state", "home"}) fs::create_directories(dir_ / sub);
  // Only the socket module: every endpoint is loaded below, so a failure names its own line.
  const std::string script = dir_ / "daemon.pa";
  write_file(script, "load-module module-native-protocol-unix auth-anonymous=1 socket=" + dir_.path() +
                         "/native\n");
  const std::map<std::string, std::string> env = {
      {"PULSE_RUNTIME_PATH", dir_ / "runtime"},
      {"PULSE_STATE_PATH", dir_ / "state"},
      {"HOME", dir_ / "home"},
      {"XDG_RUNTIME_DIR", dir_ / "runtime"},
      {"XDG_CONFIG_HOME", dir_ / "home"},
      {kServerVariable, ""},
  };
  // The server runs as a desktop's does: its device threads in the real-time class and its main
  // thread at a raised priority, where the test may give them (else it runs on without). A server
  // at normal priority on a machine with every core busy falls behind, takes two periods at once
  // from its clients and plays silence where their audio is late.
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kPulseAudio, "-n", "--daemonize=no", "--exit-idle-time=-1",
                               "--disallow-exit", "--use-pid-file=no", "--realtime=yes", "--high-priority=yes",
                               "--log-target=stderr",
                               "-F", script},
      env, dir_ / "daemon.log");
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline && daemon_->running()) {
    if (pactl({"info"}) == 0) {
      ok_ = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  if (!ok_) return;
  for (const NullEndpoint& s : setup.sinks) ok_ = ok_ && add_sink(s) != kNoModule;
  for (const NullEndpoint& s : setup.sources) ok_ = ok_ && add_source(s) != kNoModule;
  for (const SineSource& s : setup.sines) ok_ = ok_ && add_sine(s) != kNoModule;
  if (!setup.default_sink.empty()) ok_ = ok_ && set_default_sink(setup.default_sink);
  if (!setup.default_source.empty()) ok_ = ok_ && set_default_source(setup.default_source);
}

PulseDaemon::~PulseDaemon() { stop(); }

void PulseDaemon::stop() {
  if (!daemon_) return;
  daemon_->signal(SIGTERM);
  if (daemon_->wait(kCommandLimit) < 0) daemon_.reset();  // the destructor kills what is left
  daemon_.reset();
}

void PulseDaemon::pause() {
  if (daemon_) daemon_->signal(SIGSTOP);
}

void PulseDaemon::resume() {
  if (daemon_) daemon_->signal(SIGCONT);
}

std::string PulseDaemon::log() const { return read_file(dir_ / "daemon.log"); }

int PulseDaemon::pactl(const std::vector<std::string>& args, std::string* output) {
  const std::string out = dir_ / ("pactl-" + std::to_string(++runs_) + ".out");
  std::vector<std::string> argv{kPactl};
  argv.insert(argv.end(), args.begin(), args.end());
  int rc;
  {
    ChildProcess child(argv, {{kServerVariable, server_}}, out);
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

uint32_t PulseDaemon::add_sink(const NullEndpoint& sink) { return load(endpoint_args(sink, true)); }
uint32_t PulseDaemon::add_source(const NullEndpoint& source) { return load(endpoint_args(source, false)); }

uint32_t PulseDaemon::add_sine(const SineSource& sine) {
  const std::string feed = sine.name + "_feed";
  if (add_sink({feed, "", sine.rate, 1, "float32le"}) == kNoModule) return kNoModule;
  if (load({"module-sine", "sink=" + feed, "frequency=" + std::to_string(sine.frequency)}) == kNoModule) {
    return kNoModule;
  }
  return add_monitor_source(feed, sine.name);
}

bool PulseDaemon::unload(uint32_t module) { return pactl({"unload-module", std::to_string(module)}) == 0; }
bool PulseDaemon::set_default_sink(const std::string& name) { return pactl({"set-default-sink", name}) == 0; }
bool PulseDaemon::set_default_source(const std::string& name) {
  return pactl({"set-default-source", name}) == 0;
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
