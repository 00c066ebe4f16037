// The PC's USB stack (the bus simulator) enumerates the device the real norvex emulates during a
// whole pairing session: what it finds in playback and in audio re-route mode, the audio endpoints
// it lists while the device is plugged in, and not one failed check.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/session_run.h"
#include "tests/support/ui_control_client.h"

using namespace testing_support;

namespace {

constexpr const char* kEndpointList = "/run/corvala/audio-endpoints";

struct ModeCase {
  const char* name;
  const char* settings;
  const char* identity;  // the enumerated event's fields from vendor_id on
  const char* streams;   // its stream fields
};

const ModeCase kModes[] = {
    {"playback mode", "\"PLAYBACK_MODE_EN\"=dword:00000001\n", "\"vendor_id\":4617,\"product_id\":16469,",
     "\"speaker_rates\":\"16000\",\"speaker_channels\":1,\"speaker_bits\":16,\"speaker_max_packet\":32,"},
    {"audio re-route mode", "\"PLAYBACK_MODE_EN\"=dword:00000000\n", "\"vendor_id\":4617,\"product_id\":71,",
     "\"speaker_rates\":\"16000\",\"speaker_channels\":1,\"speaker_bits\":16,\"speaker_max_packet\":32,"},
};

std::string event_line(const std::string& log, const std::string& kind) {
  const auto at = log.find("{\"event\":\"" + kind + "\"");
  if (at == std::string::npos) return "";
  return log.substr(at, log.find('\n', at) - at);
}

}  // namespace

TEST(Enumeration, TheHostEnumeratesTheEmulatedDeviceInEachAudioModeAndListsItsEndpointsWhilePlugged) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    NorvexMachine m;
    m.machine_settings(std::string("\"LOG_LEVEL\"=dword:00000004\n") + mode.settings);
    auto process = start_session_run(m,
                                     "--transport tcp --port 24810 --announce --announce-interval 0.2 "
                                     "--passcode-check none --keepalive-interval 1 --status Paired");
    const std::string bus_path = m.path(kBusEvents);
    const bool ended = wait_for_text(bus_path, "\"event\":\"enumerat", std::chrono::seconds(30)) &&
                       (wait_for_text(bus_path, "\"event\":\"enumerated\"", std::chrono::seconds(2)) ||
                        wait_for_text(bus_path, "\"event\":\"enumeration_failed\"", std::chrono::milliseconds(100)));
    const std::string bus = read_file(bus_path);
    ASSERT_TRUE(ended) << bus << read_file(m.log_path());
    const std::string enumerated = event_line(bus, "enumerated");
    ASSERT_FALSE(enumerated.empty()) << bus;
    EXPECT_NE(enumerated.find(mode.identity), std::string::npos) << enumerated;
    EXPECT_NE(enumerated.find(mode.streams), std::string::npos) << enumerated;
    EXPECT_NE(enumerated.find("\"microphone_rates\":\"16000\",\"microphone_channels\":1,\"microphone_bits\":16,"
                              "\"microphone_max_packet\":32,"),
              std::string::npos)
        << enumerated;
    EXPECT_NE(enumerated.find("\"interfaces\":4,"), std::string::npos) << enumerated;
    EXPECT_NE(enumerated.find("\"checks_failed\":0}"), std::string::npos) << enumerated;
    EXPECT_EQ(bus.find("\"usb_check_failed\""), std::string::npos) << bus;
    // The host lists the endpoints just after it has told of the enumeration.
    EXPECT_TRUE(
        wait_for_text(bus_path, "\"event\":\"audio_endpoints\",\"state\":\"present\"", std::chrono::seconds(5)));
    EXPECT_EQ(read_file(m.root() + kEndpointList),
              "render\tSpeakers (Corvala DeskPhone)\tpresent\n"
              "capture\tMicrophone (Corvala DeskPhone)\tpresent\n");

    // The user closes the program: the session unplugs the device and its endpoints go.
    UiControlClient ui(m.path(kUiSocket));
    ASSERT_EQ(ui.command("close"), "ok");
    EXPECT_EQ(process->wait(), 0) << read_file(m.log_path());
    EXPECT_EQ(read_file(m.root() + kEndpointList),
              "render\tSpeakers (Corvala DeskPhone)\tnotpresent\n"
              "capture\tMicrophone (Corvala DeskPhone)\tnotpresent\n");
    const std::string after = read_file(bus_path);
    EXPECT_LT(after.find("\"event\":\"audio_endpoints\",\"state\":\"present\""), after.find("{\"event\":\"unplug\""));
    EXPECT_NE(after.find("\"event\":\"audio_endpoints\",\"state\":\"notpresent\""), std::string::npos) << after;
  }
}
