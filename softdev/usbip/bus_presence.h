#pragma once

namespace zelto::softdev {

// 1 when a present device of the bus driver's interface class carries the bus hardware id as the
// first string of its hardware-id property, else 0.
int zelto_driver_installation_verification();

}  // namespace zelto::softdev
