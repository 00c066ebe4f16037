#pragma once
// Runs the dialog models modally on the main thread through the UI backend; each returns the end
// code.

namespace zelto::shell {

int run_about_dialog();
int run_pair_code_dialog();
int run_ip_pairing_dialog();

}  // namespace zelto::shell
