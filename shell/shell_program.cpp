/*
 * shell_program returns the object held by an InstalledInstance that starts with the process-long
 * ShellProgram. install_shell_program puts another object in its place, and
 * installed_shell_program reports what was installed.
 */
#include "shell/shell_program.h"

#include "common/installed_instance.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

namespace {

ProcessLifetime<ShellProgram> process_shell_program;
constinit InstalledInstance<ShellProgram> installed{process_shell_program.value};

}  // namespace

ShellProgram& shell_program() { return installed.get(); }

void install_shell_program(ShellProgram* p) { installed.install(p); }

ShellProgram* installed_shell_program() { return installed.installed(); }

}  // namespace zelto::shell
