#include "shell/citrix_watcher.h"

#include "platform/event.h"
#include "platform/thread.h"

// Session events only matter once a session can be paired; until then the watcher only keeps its
// slot and leaves when asked.
void vdi_session_events_thread() { platform::wait_until_stopped(); }
