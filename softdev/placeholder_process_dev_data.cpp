#include "softdev/request_handlers.h"

// Holds the place of the dispatch until it is written: every request stays unanswered.
int process_dev_data(ReplyWriter&, std::span<const uint8_t>) { return -1; }
