/*
 * Routes every caller to one PhoneLink: the installed one, or else a NoLink that lives for the
 * whole process, so phone_link() never yields null.
 */
#include "softdev/phone_link.h"

#include "common/installed_instance.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

class NoLink final : public PhoneLink {
 public:
  int prepare_and_send_request(int, const char*) override { return 0; }
  int prepare_and_send_response(int, const char (*)[kXmlTextSlotBytes]) override { return 0; }
  int kick() override { return 0; }
  void set_link_down() override {}
  // False: with no link there is no unpaired hold, so heartbeats promote as usual.
  bool count_down_unpaired() override { return false; }
};

constinit ProcessLifetime<NoLink> no_link;
constinit InstalledInstance<PhoneLink> installed{no_link.value};

}  // namespace

PhoneLink& phone_link() { return installed.get(); }

void install_phone_link(PhoneLink* link) { installed.install(link); }

PhoneLink* installed_phone_link() { return installed.installed(); }

}  // namespace zelto::softdev
