#pragma once
// The UC client status probe: what the interrupt endpoint thread asks when the UC client's
// heartbeats stay away. GetLyncClientStatus reads the answer of the previous probe into
// sfb_client_state (softdev/hid_queue.h); Check_SFB_Status starts the next one.
//
// For now the probe has no way to reach the UC client: it reports nothing, so sfb_client_state
// stays SFB_STATE_UNKNOWN and the supervision never finds the UC client signed out.

void GetLyncClientStatus();
void Check_SFB_Status();
