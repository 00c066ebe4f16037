#pragma once
// Shell events that go nowhere, for tests whose link or session says nothing the test looks at.
#include "common/shell_events.h"

namespace testing_support {

class NoShellEvents final : public zelto::common::ShellEvents {
 public:
  void state_changed(zelto::common::SessionView) override {}
  void pairing_code_needed() override {}
  void pairing_failed(int) override {}
  void close_pairing_dialog() override {}
  void pairing_completed() override {}
  void fatal_error(const char*, platform::ui::Icon) override {}
  void audio_warning(zelto::common::AudioWarning) override {}
};

}  // namespace testing_support
