#pragma once

namespace zelto::link {

// Writes a whole message on the TLS control link (takes ctl_link_lock itself): len, or -1.
int sendTLSData(const void* data, int len);

}  // namespace zelto::link
