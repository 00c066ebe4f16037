// The emulated device's endpoints in a real sound server (a private PulseAudio, and a private
// PipeWire with its pulse server): after the enumeration a null sink "Speakers (Corvala DeskPhone)" and a null source
// "Microphone (Corvala DeskPhone)" at the device's own formats, seen so by the server and by the audio layer; the
// unplug and the end of the bus remove them, and a second plug-in brings them back. Without a
// server the plain list file stays in use; a server that does not answer costs one event.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/core_audio.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/vbushost/fake_device.h"
#include "tools/vbus-host/audio_endpoints.h"
#include "tools/vbus-host/data_exchange.h"
#include "tools/vbus-host/options.h"
#include "tools/vbus-host/sound_server.h"

using namespace vbus;
using vbus_test::Bytes;
using vbus_test::FakeDevice;

namespace {

using testing_support::SoundServerKind;

// The end of pactl's line for an endpoint's sample format: mono at the stream's rate, 16-bit on
// PulseAudio (PipeWire runs every endpoint in float and says so).
std::string sample_format_line(SoundServerKind kind, uint32_t rate) {
  return std::string(kind == SoundServerKind::pipewire ? ": float32le" : ": s16le") + " 1ch " + std::to_string(rate) +
         "Hz\n";
}

// A USB id as the server shows it: PipeWire writes the "0x".
std::string shown_id(SoundServerKind kind, const char* hex) {
  return (kind == SoundServerKind::pipewire ? "0x" : "") + std::string(hex);
}

constexpr uint16_t kVendor = 0x1209;
constexpr uint16_t kProduct48k = 0x0046;
constexpr uint16_t kProduct16k = 0x0047;

class SoundServerTest : public ::testing::TestWithParam<SoundServerKind> {
 protected:
  void SetUp() override {
    testing_support::PulseSetup setup{
        {{"pc_speaker", "PC Speaker"}}, {{"pc_microphone", "PC Microphone"}}, {}, "pc_speaker", "pc_microphone"};
    setup.kind = GetParam();
    daemon_ = std::make_unique<testing_support::PulseDaemon>(setup);
    ASSERT_TRUE(daemon_->ok()) << daemon_->log();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    options_.root = machine_.root();
    options_.sound_server = daemon_->server();
    log_.on_line = [this](const std::string& l) { lines_ += l + "\n"; };
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }

  // Passes records both ways until neither side has anything left to say.
  void pump(DataExchange& host) {
    vbus_test::pump_records(fds_[0], fds_[1], device_, [&host](std::span<const uint8_t> r) { host.record(r); });
  }

  // Plugs the device in and runs the enumeration to its end.
  void enumerate(DataExchange& host, uint16_t product, uint32_t rate) {
    vbus_test::SpeakerphoneDescriptors d;
    d.product_id = product;
    d.speaker_rate = rate;
    d.microphone_rate = rate;
    // One 1 ms frame of 16-bit mono at the rate.
    d.speaker_max_packet = d.microphone_max_packet = static_cast<uint16_t>(rate / 1000 * 2);
    device_ = FakeDevice(d);
    PlugInRecord p;
    p.vendor_id = kVendor;
    p.product_id = product;
    p.device_release = 0x0141;
    p.interface_count = 4;
    p.port = 1;
    host.plugged(p);
    now_ += options_.connect_debounce_ms;
    host.tick();
    pump(host);
    ASSERT_EQ(host.enumerator().state(), Enumerator::State::kEnumerated) << lines_;
  }

  std::string pactl_list(const char* what) {
    std::string out;
    EXPECT_EQ(daemon_->pactl({"list", what}, &out), 0);
    return out;
  }

  // The section of `pactl list` that describes `name`, or "".
  std::string section_of(const char* what, const std::string& name) {
    const std::string all = pactl_list(what);
    const std::size_t at = all.find("Name: " + name + "\n");
    if (at == std::string::npos) return {};
    const std::size_t end = all.find("\n\n", at);
    return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  testing_support::ScopedMachine machine_;
  std::unique_ptr<testing_support::PulseDaemon> daemon_;
  int fds_[2] = {-1, -1};
  Options options_;
  EventLog log_;
  std::string lines_;
  FakeDevice device_;
  uint64_t now_ = 5000;
};

// The friendly names and states of the audio layer's endpoints of one flow.
std::vector<std::pair<std::string, uint32_t>> layer_view(platform::audio::DataFlow flow) {
  using namespace platform::audio;
  std::vector<std::pair<std::string, uint32_t>> out;
  std::shared_ptr<DeviceEnumerator> e;
  if (create_device_enumerator(&e) != kSOk) return out;
  std::vector<std::shared_ptr<Device>> devices;
  if (e->enum_audio_endpoints(flow, kDeviceStateActive, &devices) != kSOk) return out;
  for (const auto& d : devices) {
    std::shared_ptr<PropertyStore> store;
    PropVariant name;
    uint32_t state = 0;
    if (d->open_property_store(StoreAccess::Read, &store) == kSOk) store->get_value(kPkeyDeviceFriendlyName, &name);
    d->get_state(&state);
    out.emplace_back(name.text, state);
  }
  return out;
}

}  // namespace

TEST_P(SoundServerTest, TheDevicesEndpointsAppearAtItsFormatsGoOnUnplugAndComeBackOnTheNextPlugIn) {
  const SoundServerKind kind = GetParam();
  struct Case {
    uint16_t product;
    uint32_t rate;
  };
  const Case cases[] = {{kProduct48k, 48000}, {kProduct16k, 16000}};
  DataExchange host(log_, options_, [this] { return now_; });
  host.connected(fds_[0]);
  const std::string sink = "corvala_deskphone_vbus0.speaker";
  const std::string source = "corvala_deskphone_vbus0.microphone";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    lines_.clear();
    enumerate(host, c.product, c.rate);

    const std::string speaker = section_of("sinks", sink);
    ASSERT_FALSE(speaker.empty()) << pactl_list("sinks") << lines_;
    const std::string ids[] = {
        "device.vendor.id = \"" + shown_id(kind, "1209") + "\"",
        "device.product.id = \"" + shown_id(kind, c.product == kProduct48k ? "0046" : "0047") + "\""};
    for (const std::string& part :
         {std::string("Description: Speakers (Corvala DeskPhone)\n"), sample_format_line(kind, c.rate),
          std::string("device.bus = \"usb\""), ids[0], ids[1]}) {
      EXPECT_NE(speaker.find(part), std::string::npos) << part << "\n" << speaker;
    }
    const std::string microphone = section_of("sources", source);
    ASSERT_FALSE(microphone.empty()) << pactl_list("sources");
    EXPECT_NE(microphone.find("Description: Microphone (Corvala DeskPhone)\n"), std::string::npos) << microphone;
    EXPECT_NE(microphone.find(sample_format_line(kind, c.rate)), std::string::npos) << microphone;
    if (kind == SoundServerKind::pipewire) {
      // There the microphone carries the device's ids too.
      for (const std::string& id : ids) EXPECT_NE(microphone.find(id), std::string::npos) << id << "\n" << microphone;
    }
    EXPECT_NE(lines_.find("{\"event\":\"audio_endpoints\",\"state\":\"present\",\"server\":\"" + daemon_->server() +
                          "\",\"sink\":\"" + sink + "\",\"source\":\"" + source + "\"}"),
              std::string::npos)
        << lines_;
    // The server's endpoints replace the list file.
    EXPECT_FALSE(std::filesystem::exists(endpoint_list_path(options_.root)));
    // The defaults stay where the user put them.
    std::string info;
    ASSERT_EQ(daemon_->pactl({"info"}, &info), 0);
    EXPECT_NE(info.find("Default Sink: pc_speaker"), std::string::npos) << info;
    EXPECT_NE(info.find("Default Source: pc_microphone"), std::string::npos) << info;

    // What the program's endpoint watcher sees: both endpoints active under the names it looks for.
    {
      testing_support::ScopedPulseServer server(daemon_->server());
      const auto render = layer_view(platform::audio::DataFlow::Render);
      const auto capture = layer_view(platform::audio::DataFlow::Capture);
      EXPECT_NE(
          std::find(render.begin(), render.end(),
                    std::make_pair(std::string("Speakers (Corvala DeskPhone)"), platform::audio::kDeviceStateActive)),
          render.end());
      EXPECT_NE(
          std::find(capture.begin(), capture.end(),
                    std::make_pair(std::string("Microphone (Corvala DeskPhone)"), platform::audio::kDeviceStateActive)),
          capture.end());
    }

    host.unplugged(1);
    EXPECT_TRUE(section_of("sinks", sink).empty()) << pactl_list("sinks");
    EXPECT_TRUE(section_of("sources", source).empty()) << pactl_list("sources");
    EXPECT_NE(lines_.find("{\"event\":\"audio_endpoints\",\"state\":\"notpresent\",\"server\":\"" + daemon_->server()),
              std::string::npos)
        << lines_;
    // The PC's own endpoints are untouched.
    EXPECT_FALSE(section_of("sinks", "pc_speaker").empty());
    EXPECT_FALSE(section_of("sources", "pc_microphone").empty());
  }

  // The end of the bus takes a present device's endpoints with it.
  enumerate(host, kProduct48k, 48000);
  ASSERT_FALSE(section_of("sinks", sink).empty());
  host.stop();
  EXPECT_TRUE(section_of("sinks", sink).empty()) << pactl_list("sinks");
  EXPECT_TRUE(section_of("sources", source).empty()) << pactl_list("sources");
}

TEST_P(SoundServerTest, AServerThatDoesNotAnswerIsAnEventAndTheDeviceStillServes) {
  options_.sound_server = "unix:" + machine_.root() + "/no-such-server";
  options_.uc_client = true;
  options_.heartbeat_ms = 0;
  DataExchange host(log_, options_, [this] { return now_; });
  host.connected(fds_[0]);
  enumerate(host, kProduct48k, 48000);
  EXPECT_NE(lines_.find("{\"event\":\"audio_endpoints_failed\",\"reason\":\"pactl load-module failed (exit 1)"),
            std::string::npos)
      << lines_;
  EXPECT_EQ(lines_.find("\"event\":\"audio_endpoints\""), std::string::npos) << lines_;
  EXPECT_TRUE(host.uc_client().active());
  // Nothing was loaded, so the unplug has nothing to remove and says nothing.
  lines_.clear();
  host.unplugged(1);
  EXPECT_EQ(lines_.find("audio_endpoints"), std::string::npos) << lines_;
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerTest, ::testing::ValuesIn(testing_support::kSoundServers),
                         [](const ::testing::TestParamInfo<SoundServerKind>& info) {
                           return std::string(testing_support::sound_server_name(info.param));
                         });

TEST(SoundServerFlavour, PactlsServerNameTellsPipeWireFromPulseAudio) {
  struct Case {
    const char* info;
    ServerFlavour expected;
  };
  const Case cases[] = {
      {"Server String: unix:/x\nServer Name: PulseAudio (on PipeWire 0.3.65)\nServer Version: 15.0.0\n",
       ServerFlavour::pipewire},
      {"Server Name: pulseaudio\nServer Version: 16.1\n", ServerFlavour::pulseaudio},
      // PipeWire named only on a later line is not the server's name.
      {"Server Name: pulseaudio\nDefault Sink: PipeWire_sink\n", ServerFlavour::pulseaudio},
      {"", ServerFlavour::pulseaudio},
  };
  for (const Case& c : cases) EXPECT_EQ(flavour_of(c.info), c.expected) << c.info;
  // The arguments themselves: PipeWire's ids with their "0x", its source a null sink of the
  // source class, every property a module argument of its own.
  const DeviceEndpointFormat format{0x1209, 0x0046, 48000, 1, 16000, 1};
  const auto sink = null_sink_arguments("s", format, ServerFlavour::pipewire);
  for (const char* arg : {"device.description=\"Speakers (Corvala DeskPhone)\"", "device.vendor.id=0x1209",
                          "device.product.id=0x0046", "rate=48000"}) {
    EXPECT_NE(std::find(sink.begin(), sink.end(), arg), sink.end()) << arg;
  }
  const auto source = null_source_arguments("m", format, ServerFlavour::pipewire);
  for (const char* arg :
       {"module-null-sink", "sink_name=m", "media.class=Audio/Source/Virtual",
        "device.description=\"Microphone (Corvala DeskPhone)\"", "device.vendor.id=0x1209", "rate=16000"}) {
    EXPECT_NE(std::find(source.begin(), source.end(), arg), source.end()) << arg;
  }
  const auto pulse_sink = null_sink_arguments("s", format, ServerFlavour::pulseaudio);
  EXPECT_NE(pulse_sink.back().find("device.vendor.id=1209 "), std::string::npos) << pulse_sink.back();
}

TEST(SoundServerAddress, TheOptionComesFirstThenPulseServerElseNone) {
  struct Case {
    const char* option;
    const char* environment;  // nullptr: unset
    const char* expected;
  };
  const Case cases[] = {
      {"unix:/a/native", "unix:/b/native", "unix:/a/native"},
      {"", "unix:/b/native", "unix:/b/native"},
      {"", nullptr, ""},
  };
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string keep = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    if (c.environment != nullptr) setenv("PULSE_SERVER", c.environment, 1);
    else unsetenv("PULSE_SERVER");
    EXPECT_EQ(sound_server_address(c.option), c.expected) << c.option;
  }
  if (saved != nullptr) setenv("PULSE_SERVER", keep.c_str(), 1);
  else unsetenv("PULSE_SERVER");

  Options o;
  std::string error;
  bool help = false;
  const char* good[] = {"vbus-host", "--sound-server", "unix:/x/native"};
  ASSERT_TRUE(parse_options(3, const_cast<char**>(good), o, error, help)) << error;
  EXPECT_EQ(o.sound_server, "unix:/x/native");
  const char* empty[] = {"vbus-host", "--sound-server", ""};
  EXPECT_FALSE(parse_options(3, const_cast<char**>(empty), o, error, help));
}
