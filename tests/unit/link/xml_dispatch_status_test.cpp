// The phone's pairing status: the session state, the tray and the GRUU.
#include "link/pairing/pairing_session.h"
#include "softdev/soft_device.h"
#include "tests/unit/link/xml_dispatch_fixture.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;
using namespace zelto::shell;

namespace xml_dispatch_test {
namespace {

// One Status text with the state before and after it, the tray fields it must leave, the expected
// link-down value and its log line.
struct StatusCase {
  const char* name;
  int32_t before;
  const char* value;
  int32_t after;
  int icon;  // 0: the tray is not touched
  const char* tip;
  const char* balloon;
  int link_down_after;
  const char* log_line;
};

class StatusTable : public XmlDispatchTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTable, MovesTheStateAndTheTray) {
  const StatusCase& c = GetParam();
  soft_device().Soft_device_state.store(c.before);
  // The tray record and the GRUU handover are seeded with known values, so any field the dispatch
  // touches shows up as changed.
  desktop_events_->tray.change_record([](NotifyIconData& nid) {
    nid.hIcon = 0;
    nid.szTip[0] = '\0';
    std::strcpy(nid.szInfo, "old");
  });
  {
    GruuHandover held = soft_device().hid_requests.gruu_snapshot();
    held.gruu_valid = 1;
    std::strcpy(held.gruu, "sip:old");
    soft_device().hid_requests.set_gruu_handover(held);
  }
  dispatch(request(std::string("<Status>") + c.value + "</Status>"));
  EXPECT_EQ(soft_device().Soft_device_state.load(), c.after);
  // Both link_down and unpaired_countdown are expected to equal the same value, which is 1 only
  // for UnPaired.
  EXPECT_EQ(pairing_session().link_down.load(), c.link_down_after);
  EXPECT_EQ(pairing_session().unpaired_countdown.load(), c.link_down_after);
  EXPECT_EQ(log_.count(c.log_line), 1) << log_.text();
  const NotifyIconData nid = desktop_events_->tray.record();
  EXPECT_EQ(nid.hIcon, c.icon);
  // Tip and balloon are checked only when the icon changed, because an untouched record still
  // holds the seeded values.
  if (c.icon != 0) {
    EXPECT_STREQ(nid.szTip, c.tip);
    EXPECT_STREQ(nid.szInfo, c.balloon);
  }
}

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// Paired shows the Deactivated balloon only when it leaves ZELTO_MODE. UnPaired keeps the state
// PAIRED and leaves the tray alone. Unknown text changes nothing but the log.
const StatusCase kStatusCases[] = {
    {"PairedFromZeltoModeDeactivates", ZELTO_MODE, "Paired", PAIRED, IDI_TRAY_PAIRED,
     "Corvala Zelto Vevivuzir - Paired", "Deactivated", 0, "Soft_device_state PAIRED"},
    {"PairedFromEnumeratingHasNoBalloon", ENUMERATING, "Paired", PAIRED, IDI_TRAY_PAIRED,
     "Corvala Zelto Vevivuzir - Paired", "", 0, "In Paired mode: recv from Phone"},
    {"Zelto", PAIRED, "Zelto", ZELTO_MODE, IDI_TRAY_ZELTO_MODE, "Corvala Zelto Vevivuzir - Zelto Mode", "Activated", 0,
     "Soft_device_state ZELTO_MODE"},
    {"UnPairedEndsTheLinkOnly", PAIRED, "UnPaired", PAIRED, 0, nullptr, nullptr, 1,
     "Soft_device_state UNPAIRED (recvd UNPAIRED from IPP)"},
    {"Unknown", PAIRED, "Sleeping", PAIRED, 0, nullptr, nullptr, 0, "Unknown Status received from Phone"},
};

// Each row's name field becomes its test name, so names must stay unique and usable as
// identifiers.
INSTANTIATE_TEST_SUITE_P(Dispatch, StatusTable, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Paired drops the held GRUU (text emptied, valid 0, status back to NOT_SENT) and sets the
// countdown to 1, sooner than the 4 set after SignIn.
TEST_F(XmlDispatchTest, PairedInvalidatesTheGruuAndAsksForANewOne) {
  {
    GruuHandover held = soft_device().hid_requests.gruu_snapshot();
    held.gruu_valid = 1;
    held.gruu_send_status = SENT;
    std::strcpy(held.gruu, "sip:old");
    soft_device().hid_requests.set_gruu_handover(held);
  }
  dispatch(request("<Status>Paired</Status>"));
  const GruuHandover held = soft_device().hid_requests.gruu_snapshot();
  EXPECT_EQ(held.gruu_valid, 0);
  EXPECT_EQ(held.gruu[0], '\0');
  EXPECT_EQ(held.gruu_request_countdown, 1);
  EXPECT_EQ(held.gruu_send_status, NOT_SENT);
}

}  // namespace
}  // namespace xml_dispatch_test
