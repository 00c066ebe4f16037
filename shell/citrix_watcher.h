#pragma once

// The Citrix session watcher, run when the Citrix library is present and session control is on.
void vdi_session_events_thread();
