#include "media/qos.h"

// No flow can be set up yet: every request is reported as failed, so the caller logs it and the
// packets keep the default marking.
int media_socket_qos(int /*traffic_type*/) { return -1; }
