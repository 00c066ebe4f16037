#pragma once
// The enumerated device as `lsusb -v` lists one: the descriptors with their fields, string
// indices followed by their text, and the HID report descriptor item by item.
#include <string>

#include "enumeration.h"

namespace vbus {

std::string lsusb_text(const EnumerationResult& r);

}  // namespace vbus
