#pragma once
// The shell's run-long objects of one test, wired as Norvex's entry wires them: its own shell
// program, tray and pairing dialogs, the desktop events over them, and the context the shell's
// parts take, around the program, pairing session, soft device and media streams installed when
// it is made (declare it after their scopes) and the settings it is given.
#include "common/program.h"
#include "common/settings.h"
#include "link/pairing/pairing_session.h"
#include "media/media_streams.h"
#include "shell/desktop_events.h"
#include "shell/dialogs/pairing_dialogs.h"
#include "shell/shell_context.h"
#include "shell/shell_program.h"
#include "shell/tray.h"
#include "softdev/soft_device.h"

struct TestShell {
  // Around `config` (a test's own settings object, or the installed settings) and the installed
  // program, pairing session, soft device and media streams.
  explicit TestShell(const zelto::common::Settings& config = zelto::common::settings())
      : events(shell, tray, dialogs, zelto::link::pairing_session(), config),
        ctx{zelto::common::Run{zelto::common::program(), config},
            shell,
            zelto::link::pairing_session(),
            zelto::softdev::soft_device(),
            zelto::media::media_streams(),
            events,
            tray,
            dialogs} {}
  TestShell(const TestShell&) = delete;
  TestShell& operator=(const TestShell&) = delete;

  zelto::shell::ShellProgram shell;
  zelto::shell::Tray tray;
  zelto::shell::PairingDialogs dialogs;
  zelto::shell::DesktopEvents events;
  zelto::shell::ShellContext ctx;
};
