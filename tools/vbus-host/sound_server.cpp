/*
 * Creates and removes a device's speaker and microphone endpoints on a PulseAudio or PipeWire
 * server by running pactl with PULSE_SERVER set to the chosen address. SoundServerEndpoints::add
 * asks for the server's info to tell the flavours apart, then loads a null sink and a capture
 * endpoint and keeps their module indices. remove unloads them in reverse order, and the
 * destructor calls it. run_pactl collects pactl's output and error text and kills the child when
 * it overruns its time limit.
 */
#include "sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vbus {

namespace {

constexpr const char* kPactl = "pactl";
constexpr const char* kServerVariable = "PULSE_SERVER";
constexpr const char* kSampleFormat = "s16le";  // the device's streams carry 16-bit PCM
constexpr const char* kSpeakerDescription = "Speakers (Corvala DeskPhone)";
constexpr const char* kMicrophoneDescription = "Microphone (Corvala DeskPhone)";
// A server that does not answer must not stall the bus for long.
constexpr int kPactlLimitMs = 5000;
constexpr std::size_t kReadChunk = 4096;
constexpr int kNsPerMs = 1000000;
constexpr int kMsPerSecond = 1000;
constexpr int kExitCommandNotFound = 127;

constexpr const char* kServerNameLine = "Server Name: ";
constexpr const char* kPipeWireName = "PipeWire";

// The id as the server's own USB devices carry it: "1209" on PulseAudio, "0x1209" on PipeWire.
std::string hex4(uint16_t value, ServerFlavour flavour) {
  // Room for four hex digits and the nul; values are zero-padded, so 0x00ab prints as "00ab".
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return (flavour == ServerFlavour::pipewire ? "0x" : "") + std::string(text);
}

// PipeWire's endpoint properties as top-level module arguments, the description in double quotes
// (inside a property list its pulse server splits a value at the first space).
void add_pipewire_properties(std::vector<std::string>& args, const char* description,
                             const DeviceEndpointFormat& format) {
  args.push_back(std::string("device.description=\"") + description + "\"");
  args.push_back("device.bus=usb");
  args.push_back("device.vendor.id=" + hex4(format.vendor_id, ServerFlavour::pipewire));
  args.push_back("device.product.id=" + hex4(format.product_id, ServerFlavour::pipewire));
}

// Names the server accepts for a sink or source: letters, digits, '_', '-' and '.'.
std::string name_part(const std::string& text) {
  std::string out;
  // The cast keeps isalnum defined for bytes above 127; every other byte becomes '_', so "vbus
  // 0/a" gives "vbus_0_a".
  for (char c : text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
  return out;
}

// The format arguments shared by both modules; a stream that was not found leaves the server's
// defaults.
void add_format(std::vector<std::string>& args, uint32_t rate, uint32_t channels) {
  args.push_back(std::string("format=") + kSampleFormat);
  // Zero means the stream was not found, so that argument is left out.
  if (rate != 0) args.push_back("rate=" + std::to_string(rate));
  if (channels != 0) args.push_back("channels=" + std::to_string(channels));
}

long elapsed_ms(const timespec& since) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may go negative and the sum still comes out right: from 1.9 s to 2.1 s
  // gives 1000 - 800 = 200 ms.
  return (now.tv_sec - since.tv_sec) * kMsPerSecond + (now.tv_nsec - since.tv_nsec) / kNsPerMs;
}

std::string first_line(std::string text) {
  const auto end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace

std::string sound_server_address(const std::string& option) {
  // An explicit option wins, then PULSE_SERVER; with neither, the result is empty.
  if (!option.empty()) return option;
  const char* env = std::getenv(kServerVariable);
  return env != nullptr ? env : "";
}

ServerFlavour flavour_of(const std::string& pactl_info) {
  const auto at = pactl_info.find(kServerNameLine);
  if (at == std::string::npos) return ServerFlavour::pulseaudio;
  // Only the rest of the "Server Name: " line is searched; without that line, or with any other
  // name, the server counts as PulseAudio.
  const std::string name = first_line(pactl_info.substr(at));
  return name.find(kPipeWireName) != std::string::npos ? ServerFlavour::pipewire : ServerFlavour::pulseaudio;
}

std::vector<std::string> null_sink_arguments(const std::string& name, const DeviceEndpointFormat& format,
                                             ServerFlavour flavour) {
  std::vector<std::string> args{"load-module", "module-null-sink", "sink_name=" + name};
  add_format(args, format.speaker_rate, format.speaker_channels);
  if (flavour == ServerFlavour::pipewire) {
    add_pipewire_properties(args, kSpeakerDescription, format);
    return args;
  }
  // Single quotes hold the property list together as one module argument; the double quotes hold
  // the description together inside the list.
  args.push_back(std::string("sink_properties='device.description=\"") + kSpeakerDescription +
                 "\" device.bus=usb device.vendor.id=" + hex4(format.vendor_id, flavour) +
                 " device.product.id=" + hex4(format.product_id, flavour) + "'");
  return args;
}

std::vector<std::string> null_source_arguments(const std::string& name, const DeviceEndpointFormat& format,
                                               ServerFlavour flavour) {
  if (flavour == ServerFlavour::pipewire) {
    // No null source there: a null sink that presents itself as a capture endpoint, which also
    // carries the device's ids.
    std::vector<std::string> args{"load-module", "module-null-sink", "sink_name=" + name,
                                  "media.class=Audio/Source/Virtual"};
    add_format(args, format.microphone_rate, format.microphone_channels);
    add_pipewire_properties(args, kMicrophoneDescription, format);
    return args;
  }
  std::vector<std::string> args{"load-module", "module-null-source", "source_name=" + name};
  add_format(args, format.microphone_rate, format.microphone_channels);
  // The null source takes no property list, only its description.
  args.push_back(std::string("description='") + kMicrophoneDescription + "'");
  return args;
}

bool run_pactl(const std::string& server, const std::vector<std::string>& args, std::string& output,
               std::string& error) {
  output.clear();
  // The child's environment: ours with the server's address in place of any other.
  const std::string server_entry = std::string(kServerVariable) + "=" + server;
  const std::string prefix = std::string(kServerVariable) + "=";
  std::vector<char*> envp;
  // Copies the environment without any PULSE_SERVER entry and appends ours; the pointers are
  // borrowed from environ and server_entry, which outlive the spawn.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(server_entry.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kPactl));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the read ends and the parent's copies of the write ends out of pactl; the
  // dup2 onto standard output and error gives the child copies without that flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // Standard input reads /dev/null so pactl cannot wait for input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The stop signals are blocked in the simulator's loop; pactl gets the default mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, kPactl, &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes its write ends so that reads see end of file once pactl exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    error = std::string("cannot run pactl: ") + std::strerror(spawned);
    return false;
  }

  std::string err_text;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool timed_out = false;
  int open_pipes = 2;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&output, &err_text};
  while (open_pipes > 0) {
    // Recomputed on each pass, so the whole run, not each single wait, is bounded by the limit.
    const long left = kPactlLimitMs - elapsed_ms(start);
    if (left <= 0) {
      timed_out = true;
      break;
    }
    const int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // Zero means poll timed out; the next pass finds no time left and sets timed_out.
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe has fd -1, which poll skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[kReadChunk];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // Killed only on timeout; waitpid then reaps the child in every case, so no zombie stays behind.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    error = "pactl " + args.front() + " did not finish within " + std::to_string(kPactlLimitMs) + " ms";
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A death by signal shows as exit -1; exit 127 is reported as pactl not being found.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    error = "pactl " + args.front() + " failed (exit " + std::to_string(code) + ")";
    if (code == kExitCommandNotFound) error += ": pactl not found";
    // Only the first line of pactl's error text is kept.
    const std::string said = first_line(err_text);
    if (!said.empty()) error += ": " + said;
    return false;
  }
  return true;
}

// Both names share one prefix and the sanitized instance, and differ only in their suffix.
SoundServerEndpoints::SoundServerEndpoints(std::string server, const std::string& instance)
    : server_(std::move(server)),
      sink_name_("corvala_deskphone_" + name_part(instance) + ".speaker"),
      source_name_("corvala_deskphone_" + name_part(instance) + ".microphone") {}

SoundServerEndpoints::~SoundServerEndpoints() {
  // Unload errors are ignored here.
  std::string ignored;
  remove(ignored);
}

std::optional<uint32_t> SoundServerEndpoints::load(const std::vector<std::string>& args, std::string& error) {
  std::string out;
  if (!run_pactl(server_, args, out, error)) return std::nullopt;
  char* end = nullptr;
  // strtoul skips leading whitespace and reads the index pactl printed; output without leading
  // digits is an error.
  const unsigned long index = std::strtoul(out.c_str(), &end, 10);
  if (end == out.c_str()) {
    error = "pactl load-module gave no module index: " + first_line(out);
    return std::nullopt;
  }
  return static_cast<uint32_t>(index);
}

bool SoundServerEndpoints::add(const DeviceEndpointFormat& format, std::string& error) {
  std::string ignored;
  // Unloads any earlier pair first, so a repeated add does not leave duplicate modules.
  remove(ignored);
  if (!flavour_) {
    // Asked once per server; a server that does not answer is told so by the loading below.
    std::string info;
    // Cached only when info succeeds, so a failed query is tried again on the next add; until then
    // PulseAudio arguments are used.
    if (run_pactl(server_, {"info"}, info, ignored)) flavour_ = flavour_of(info);
  }
  const ServerFlavour flavour = flavour_.value_or(ServerFlavour::pulseaudio);
  sink_module_ = load(null_sink_arguments(sink_name_, format, flavour), error);
  // The source is loaded only after the sink. If either fails, remove unloads whatever was loaded,
  // so add leaves both modules or none, with load's message in error.
  if (sink_module_) source_module_ = load(null_source_arguments(source_name_, format, flavour), error);
  if (sink_module_ && source_module_) return true;
  remove(ignored);
  return false;
}

bool SoundServerEndpoints::remove(std::string& error) {
  bool ok = true;
  // The source first: the reverse order of loading.
  for (auto* module : {&source_module_, &sink_module_}) {
    if (!*module) continue;
    std::string out;
    std::string why;
    // Both modules are tried even after a failure; error keeps the first failure's message.
    if (!run_pactl(server_, {"unload-module", std::to_string(**module)}, out, why)) {
      if (ok) error = why;
      ok = false;
    }
    // Reset whether or not unloading worked, so a failed unload is not retried.
    module->reset();
  }
  return ok;
}

}  // namespace vbus
