#pragma once
// A fresh soft device for one test, installed as the program's while the scope lives.
#include "softdev/soft_device.h"
#include "tests/support/installed_scope.h"

using SoftDeviceScope = InstalledScope<zelto::softdev::SoftDevice, zelto::softdev::SoftDevice,
                                       zelto::softdev::installed_soft_device, zelto::softdev::install_soft_device>;
