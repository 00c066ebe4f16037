#pragma once
// Runs the dialog models modally on the main thread through the UI backend; each returns the end
// code. The pairing dialogs hand what the user chose to `ctx`.
#include "shell/shell_context.h"

namespace zelto::shell {

int run_about_dialog();
int run_pair_code_dialog(const ShellContext& ctx);
int run_ip_pairing_dialog(const ShellContext& ctx);

}  // namespace zelto::shell
