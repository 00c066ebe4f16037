#include "softdev/request_handlers.h"

// Holds the place of the handler until it is written: the request stays unanswered.
int process_audio_class_specific_requests(ReplyWriter&, const UsbRequest&) { return 0; }
