// pipewire-tone NAME FREQUENCY AMPLITUDE: makes a sine generator node NAME inside the PipeWire
// graph the environment names (an audio source to the session manager, which gives it one port
// per channel, each with the same tone), says "ready" on its standard output once the generator plays, and
// keeps it until SIGTERM or SIGINT (the node is this client's and goes with it). The tone is
// computed by the server in the graph's own cycle, so no client's scheduling can slip it; the
// caller links its ports to the endpoint that presents it.
//
// The generator's frequency and volume are floats, which pw-cli and WirePlumber's scripts cannot
// send (the server's type table declares the frequency an integer): hence this small client.
#include <pipewire/pipewire.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kFactory = "adapter";
constexpr const char* kGenerator = "audiotestsrc";
constexpr const char* kGeneratorLibrary = "audiotestsrc/libspa-audiotestsrc";
constexpr size_t kPodBytes = 1024;
constexpr int kArguments = 4;

struct Run {
  pw_main_loop* loop = nullptr;
  int pending = 0;
  int failure = 0;
};

void on_done(void* data, uint32_t id, int seq) {
  auto* run = static_cast<Run*>(data);
  if (id == PW_ID_CORE && seq == run->pending) pw_main_loop_quit(run->loop);
}

void on_signal(void* data, int) { pw_main_loop_quit(static_cast<Run*>(data)->loop); }

void on_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* run = static_cast<Run*>(data);
  std::fprintf(stderr, "pipewire-tone: object %u: %s (%d)\n", id, message, res);
  run->failure = res;
  pw_main_loop_quit(run->loop);
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = on_done;
  e.error = on_error;
  return e;
}();

}  // namespace

int main(int argc, char** argv) {
  if (argc != kArguments) {
    std::fprintf(stderr, "usage: pipewire-tone NAME FREQUENCY AMPLITUDE\n");
    return 2;
  }
  const float frequency = std::strtof(argv[2], nullptr);
  // The adapter hands its Props to both the generator and its converter, and each scales by the
  // volume: each gets the square root of the amplitude wanted.
  const float volume = std::sqrt(std::strtof(argv[3], nullptr));

  pw_init(nullptr, nullptr);
  Run run;
  run.loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(run.loop), nullptr, 0);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (core == nullptr) {
    std::fprintf(stderr, "pipewire-tone: no PipeWire server\n");
    return 1;
  }
  spa_hook core_listener{};
  pw_core_add_listener(core, &core_listener, &kCoreEvents, &run);

  pw_properties* props = pw_properties_new(SPA_KEY_FACTORY_NAME, kGenerator, SPA_KEY_LIBRARY_NAME, kGeneratorLibrary,
                                           PW_KEY_NODE_NAME, argv[1], PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
  auto* node = static_cast<pw_node*>(
      pw_core_create_object(core, kFactory, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));

  uint8_t buffer[kPodBytes];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  // Not live: the generator computes a period whenever the graph's driver asks for one, instead of
  // on a timer of its own that the endpoint's driver does not follow.
  auto* tone = static_cast<spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_frequency, SPA_POD_Float(frequency), SPA_PROP_volume,
      SPA_POD_Float(volume), SPA_PROP_live, SPA_POD_Bool(false)));
  pw_node_set_param(node, SPA_PARAM_Props, 0, tone);

  // Everything above has been handled once the server answers this.
  run.pending = pw_core_sync(core, PW_ID_CORE, 0);
  pw_main_loop_run(run.loop);
  if (run.failure == 0) {
    std::printf("ready\n");
    std::fflush(stdout);
    pw_loop_add_signal(pw_main_loop_get_loop(run.loop), SIGTERM, on_signal, &run);
    pw_loop_add_signal(pw_main_loop_get_loop(run.loop), SIGINT, on_signal, &run);
    pw_main_loop_run(run.loop);
  }

  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(run.loop);
  pw_deinit();
  return run.failure == 0 ? 0 : 1;
}
