#pragma once

// The debug console on standard input, run in console mode.
void soft_device_shell();
