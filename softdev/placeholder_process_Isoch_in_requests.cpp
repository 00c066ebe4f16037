#include "softdev/request_handlers.h"

// Holds the place of the handler until it is written: the request stays unanswered.
int process_Isoch_in_requests(const UsbRequest&) { return 0; }
