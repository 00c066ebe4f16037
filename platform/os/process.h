#pragma once
// Process exit.

namespace platform {

// Flushes the C streams and ends the process at once with `code`, without running static
// destructors while threads that outlived the teardown (detached after a bounded join) still run.
[[noreturn]] void exit_process(int code);

}  // namespace platform
