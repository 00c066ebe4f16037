// corvaudioctl: what the sound control panel shows and does, on the command line.
//
//   corvaudioctl list                           every endpoint with its stored keys
//   corvaudioctl show <id>                      one endpoint
//   corvaudioctl clear <id>                     removes the endpoint's stored keys (root only)
//   corvaudioctl set-default <sink|source> <id> makes the endpoint its flow's default
//   corvaudioctl --help | --version
//
// Exit status: 0 done, 1 the request failed (no server, no such endpoint, store not writable),
// 2 the command line is wrong.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_identity.h"
#include "platform/audio/core_audio.h"
#include "platform/audio/endpoint_store.h"

namespace {

using namespace platform::audio;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Holds a comma, two hex digits and the terminating null.
constexpr size_t kHexByteBuffer = 4;  // ",xx" and its end
constexpr size_t kFormatTextBuffer = 96;

// The commands and the words each takes after its name.
struct Command {
  std::string_view name;
  // main accepts a command only with exactly this many words after its name.
  size_t words;
};
constexpr Command kCommands[] = {{"list", 0}, {"show", 1}, {"clear", 1}, {"set-default", 2}};

constexpr const char* kUsage =
    "usage: corvaudioctl list\n"
    "       corvaudioctl show <id>\n"
    "       corvaudioctl clear <id>\n"
    "       corvaudioctl set-default <sink|source> <id>\n"
    "       corvaudioctl --help | --version\n";

// Every flow other than Render prints as "capture".
const char* flow_name(DataFlow f) { return f == DataFlow::Render ? "render" : "capture"; }

const char* state_name(uint32_t state) {
  switch (state) {
    case kDeviceStateActive:
      return "active";
    case kDeviceStateDisabled:
      return "disabled";
    case kDeviceStateNotPresent:
      return "not present";
    case kDeviceStateUnplugged:
      return "unplugged";
    default:
      return "unknown";
  }
}

// Prints the text with hr as eight hex digits on stderr and returns the failure status, so callers
// can return its result directly.
int fail(const std::string& what, Hresult hr) {
  std::fprintf(stderr, "corvaudioctl: %s (0x%08x)\n", what.c_str(), static_cast<uint32_t>(hr));
  return kExitFailed;
}

// Bytes are lowercase, two digits each, joined by commas: {0xa0, 0x86, 1} gives "a0,86,01". An
// empty vector gives an empty string.
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[kHexByteBuffer];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02x" : ",%02x", bytes[i]);
    out += b;
  }
  return out;
}

// Float is reported for the IEEE float tag, or for the extensible tag with a float subformat.
// Every other format is labelled PCM, e.g. "48000 Hz, 2 ch, 32 bit float".
std::string format_text(const WaveFormat& f) {
  const bool is_float = f.format_tag == kWaveFormatIeeeFloat ||
                        (f.format_tag == kWaveFormatExtensible && f.sub_format == kSubtypeIeeeFloat);
  char text[kFormatTextBuffer];
  std::snprintf(text, sizeof text, "%u Hz, %u ch, %u bit %s", f.samples_per_sec, f.channels, f.bits_per_sample,
                is_float ? "float" : "PCM");
  return text;
}

// Returns an empty string when the flow has no default endpoint.
std::string default_id(DeviceEnumerator& e, DataFlow flow) {
  std::shared_ptr<Device> d;
  return succeeded(e.get_default_audio_endpoint(flow, Role::Console, &d)) ? d->id() : std::string();
}

// One endpoint: a line of tab-separated fields, then one indented line per stored key.
void print_endpoint(Device& d, bool is_default) {
  // The name falls back to "?" and the format to "no mix format", so an endpoint is printed even
  // when its store or audio client cannot be opened.
  std::string name = "?";
  std::shared_ptr<PropertyStore> store;
  PropVariant v;
  if (succeeded(d.open_property_store(StoreAccess::Read, &store)) &&
      succeeded(store->get_value(kPkeyDeviceFriendlyName, &v))) {
    name = v.text;
  }
  uint32_t state = 0;
  d.get_state(&state);
  std::string format = "no mix format";
  std::shared_ptr<AudioClient> client;
  WaveFormat f;
  if (succeeded(d.activate_audio_client(&client)) && succeeded(client->get_mix_format(&f))) {
    format = format_text(f);
  }
  std::printf("%s\t%s\t%s\t%s\t%s%s\n", flow_name(d.flow()), d.id().c_str(), name.c_str(), state_name(state),
              format.c_str(), is_default ? "\tdefault" : "");
  // Keys come from the endpoint store by flow and id, not from the server.
  for (const auto& [key, data] : read_endpoint_values(d.flow(), d.id())) {
    std::printf("\t%s=hex:%s\n", property_value_name(key).c_str(), hex(data).c_str());
  }
}

// A store file that cannot be used is read as an empty store; say why once.
void warn_of_store_problem() {
  // An empty problem text means the store is usable.
  if (const std::string problem = endpoint_store_problem(); !problem.empty()) {
    std::fprintf(stderr, "corvaudioctl: endpoint store not used: %s\n", problem.c_str());
  }
}

int list(DeviceEnumerator& e) {
  warn_of_store_problem();
  std::vector<std::shared_ptr<Device>> devices;
  // Only active endpoints of both flows are listed.
  if (Hresult hr = e.enum_audio_endpoints(DataFlow::All, kDeviceStateActive, &devices); failed(hr)) {
    return fail("cannot list the endpoints", hr);
  }
  // defaults is indexed by the integer value of the flow below. The array order must therefore
  // match the values of DataFlow::Render and DataFlow::Capture.
  const std::string defaults[] = {default_id(e, DataFlow::Render), default_id(e, DataFlow::Capture)};
  for (const auto& d : devices) {
    print_endpoint(*d, d->id() == defaults[static_cast<int>(d->flow())]);
  }
  return kExitOk;
}

int show(DeviceEnumerator& e, std::string_view id) {
  std::shared_ptr<Device> d;
  // The lookup comes before the store warning, so an unknown id prints only the failure.
  if (Hresult hr = e.get_device(id, &d); failed(hr)) return fail("no endpoint named '" + std::string(id) + "'", hr);
  warn_of_store_problem();
  print_endpoint(*d, d->id() == default_id(e, d->flow()));
  return kExitOk;
}

// e may be null when no enumerator could be made.
int clear(DeviceEnumerator* e, std::string_view id) {
  // An endpoint that is gone, or a server that does not answer, still leaves the keys in the
  // store to clear.
  std::vector<DataFlow> flows;
  std::shared_ptr<Device> d;
  // A known endpoint clears only its own flow. Otherwise every flow that holds keys under this id
  // is cleared, and when there are none the request fails.
  if (e != nullptr && succeeded(e->get_device(id, &d))) {
    flows.push_back(d->flow());
  } else {
    for (DataFlow f : {DataFlow::Render, DataFlow::Capture}) {
      if (!read_endpoint_values(f, id).empty()) flows.push_back(f);
    }
    if (flows.empty()) return fail("no endpoint and no stored keys named '" + std::string(id) + "'", kENotFound);
  }
  for (DataFlow f : flows) {
    // The first flow that cannot be written stops the command. The store warning goes first, so a
    // store that is no file is named before the write error.
    if (int err = clear_endpoint_values(f, id)) {
      warn_of_store_problem();
      std::fprintf(stderr, "corvaudioctl: cannot write %s: %s%s\n", endpoint_store_file().c_str(), std::strerror(err),
                   err == EACCES || err == EPERM ? " (only root can change the store)" : "");
      return kExitFailed;
    }
  }
  return kExitOk;
}

// Needs no enumerator. A flow word other than sink or source is a usage error, exit 2.
int set_default(std::string_view which, std::string_view id) {
  DataFlow flow;
  if (which == "sink") flow = DataFlow::Render;
  else if (which == "source") flow = DataFlow::Capture;
  else {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (Hresult hr = set_default_endpoint(flow, id); failed(hr)) {
    return fail("cannot make '" + std::string(id) + "' the default " + std::string(which), hr);
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Help and version are honoured only as the sole argument.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("corvaudioctl %s\n", zelto::common::kAppVersion);
    return kExitOk;
  }
  bool known = false;
  for (const Command& c : kCommands)
    known = known || (!args.empty() && args[0] == c.name && args.size() == 1 + c.words);
  if (!known) {
    bool named = false;
    for (const Command& c : kCommands) named = named || (!args.empty() && args[0] == c.name);
    // The unknown-argument line is printed only when the first word is no command name at all; a
    // wrong word count gets just the usage text.
    if (!args.empty() && !named)
      std::fprintf(stderr, "corvaudioctl: unknown argument '%s'\n", std::string(args[0]).c_str());
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // set-default runs before any enumerator is made.
  if (args[0] == "set-default") return set_default(args[1], args[2]);
  std::shared_ptr<DeviceEnumerator> e;
  const Hresult hr = create_device_enumerator(&e);
  // clear runs whatever the enumerator result, since it can work from the store alone.
  if (args[0] == "clear") return clear(e.get(), args[1]);
  // list and show both need the sound server.
  if (failed(hr)) return fail("no sound server answers", hr);
  if (args[0] == "list") return list(*e);
  return show(*e, args[1]);
}
