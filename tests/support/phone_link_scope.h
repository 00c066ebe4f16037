#pragma once
// The session's control link as the soft device's link to the phone for one test, as the session
// installs it before it starts the soft device's threads.
#include "link/xml/control_phone_link.h"
#include "softdev/phone_link.h"
#include "tests/support/installed_scope.h"

using ControlPhoneLinkScope = InstalledScope<zelto::link::ControlPhoneLink, zelto::softdev::PhoneLink,
                                             zelto::softdev::installed_phone_link, zelto::softdev::install_phone_link>;
