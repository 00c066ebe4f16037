#pragma once
// The shell's run-long objects of one test, wired as Norvex's entry wires them: its own shell
// program, tray and pairing dialogs, the desktop events over them, and the context the shell's
// parts take, around the program, settings, pairing session, soft device and media streams
// installed when it is made (declare it after their scopes).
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
  zelto::shell::ShellProgram shell;
  zelto::shell::Tray tray;
  zelto::shell::PairingDialogs dialogs;
  zelto::shell::DesktopEvents events{shell, tray, dialogs, zelto::link::pairing_session(), zelto::common::settings()};
  zelto::shell::ShellContext ctx{zelto::common::Run{zelto::common::program(), zelto::common::settings()},
                                 shell,
                                 zelto::link::pairing_session(),
                                 zelto::softdev::soft_device(),
                                 zelto::media::media_streams(),
                                 events,
                                 tray,
                                 dialogs};
};
