#include "shell/dialogs/dialog_common.h"

#include "common/log.h"
#include "common/program.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

platform::Event open_manual_pair_event(Program& program, const char* function, int line) {
  platform::Event ev = program.event_names().create(kManualPairEventName, platform::ResetMode::Auto, false);
  // No line end: the line runs into the next one, as it always has.
  if (!ev) log_err(function, line, "Cannot create manual_pair_wait_ev event");
  return ev;
}

}  // namespace zelto::shell
