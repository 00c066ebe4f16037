#include "link/xml_requests.h"

// No control link can exist yet in this build: with no link kind nothing is sent, which counts as
// success.
int prepare_and_send_request(int /*kind*/, const char* /*text*/) { return 0; }
