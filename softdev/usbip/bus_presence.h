#pragma once
#include <string_view>

namespace zelto::softdev {

// 1 when a present device of the bus driver's interface class carries the bus hardware id as the
// first string of its hardware-id property, else 0.
int zelto_driver_installation_verification();

// When the file modes keep this user from the bus node at `interface_path` ("": from the nodes'
// folder), logs once which group lets the user in.
void report_bus_node_refusal(std::string_view interface_path);

}  // namespace zelto::softdev
