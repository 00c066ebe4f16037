#pragma once
#include "link/transport/tls_link.h"

namespace zelto::link {

// Writes a whole message on `link` (takes the library lock itself): len, or -1.
int sendTLSData(TlsLink& link, const void* data, int len);

}  // namespace zelto::link
