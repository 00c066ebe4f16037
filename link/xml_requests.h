#pragma once
// Messages to the phone, asked for by kind number and built and sent at once on the caller's
// thread.

// Request kinds other subsystems ask for.
inline constexpr int XML_REQ_PC_LOCK_STATUS = 28;

// Builds and sends request `kind` (the text is used by a few kinds only). 0 when sent, or when no
// link exists yet and nothing is sent; -1 when the send failed.
int prepare_and_send_request(int kind, const char* text);
