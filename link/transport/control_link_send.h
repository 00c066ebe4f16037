#pragma once
// Writing to the session's control link, so that whole messages never interleave.
#include <cstddef>

namespace zelto::link {

// Sends `len` bytes as one message on the link the session chose (ControlLink::send): 0 when sent
// or when no link was chosen and nothing was to be sent; -1 when the send failed.
int send_on_control_link(const void* data, std::size_t len);

}  // namespace zelto::link
