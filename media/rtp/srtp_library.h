#pragma once
// The process's use of libsrtp: one initialisation at program start, one shutdown at program
// end, and the four session calls the audio threads make, replaceable for tests.
#include <srtp2/srtp.h>

#include <atomic>

namespace zelto::media {

// Initialises libsrtp once per process (later calls return the first result). 0 or the library's
// status.
int srtp_library_init();
// Shuts libsrtp down at program end. Skipped, with a log line, while any session is still alive
// (a thread that outlived its bounded join may still use it); the process ends right after.
void srtp_library_shutdown();
// 0 while the library is usable; otherwise why not (never initialised counts as initialisation
// failure, a shutdown as the library being unusable).
int srtp_library_status();

// The session calls, so that tests can make any of them fail. Every session made through
// srtp_session_create must be released through srtp_session_dealloc.
struct SrtpCalls {
  srtp_err_status_t (*create)(srtp_t* session, const srtp_policy_t* policy);
  srtp_err_status_t (*dealloc)(srtp_t session);
  srtp_err_status_t (*protect)(srtp_t session, void* packet, int* len);
  srtp_err_status_t (*unprotect)(srtp_t session, void* packet, int* len);
};
// The library's own calls.
extern const SrtpCalls kLibSrtpCalls;
// Installs replacement calls (they must outlive their use); nullptr restores kLibSrtpCalls.
void set_srtp_calls(const SrtpCalls* calls);

// Session creation and release through the installed calls, counted for srtp_library_shutdown.
srtp_err_status_t srtp_session_create(srtp_t* session, const srtp_policy_t* policy);
srtp_err_status_t srtp_session_dealloc(srtp_t session);
srtp_err_status_t srtp_session_protect(srtp_t session, void* packet, int* len);
srtp_err_status_t srtp_session_unprotect(srtp_t session, void* packet, int* len);
// Releases `*session`, if there is one, through srtp_session_dealloc: `*session` becomes nullptr
// and `*status` the release's status, and a failed release is logged for `function`.
void end_srtp_session(srtp_t* session, int* status, const char* function);
// Sessions created and not yet released.
int srtp_live_sessions();

}  // namespace zelto::media
