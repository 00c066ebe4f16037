/*
 * Runs libsrtp's process-wide start and end under library_lock and counts the sessions made
 * through it. Init calls srtp_init at most once and keeps that result. Shutdown is skipped while
 * live_sessions is nonzero; once done, status reports init failure for good. Session calls go
 * through an atomically swappable table, each loading it once so one call uses one table
 * throughout.
 */
#include "media/rtp/srtp_library.h"

#include <mutex>

#include "common/log.h"
#include "media/media_namespace.h"
#include "media/rtp/rtp_header.h"

namespace zelto::media {

static_assert(kSrtpTrailerRoom == SRTP_MAX_TRAILER_LEN, "packet buffers must leave libsrtp its trailer room");

const SrtpCalls kLibSrtpCalls = {srtp_create, srtp_dealloc, srtp_protect, srtp_unprotect};

namespace {

std::mutex library_lock;
bool initialised = false;
bool shut_down = false;
int init_status = srtp_err_status_init_fail;
// Atomic so set_srtp_calls can swap the table while audio threads are calling through it.
std::atomic<const SrtpCalls*> calls{&kLibSrtpCalls};
std::atomic<int> live_sessions{0};

}  // namespace

int srtp_library_init() {
  std::lock_guard<std::mutex> guard(library_lock);
  // Once shut down, srtp_init is not called again; a failed first init is kept and returned to
  // every later call, never retried.
  if (!initialised && !shut_down) {
    init_status = srtp_init();
    initialised = true;
  }
  return init_status;
}

void srtp_library_shutdown() {
  std::lock_guard<std::mutex> guard(library_lock);
  // Only a library that initialised successfully and is not yet shut down is shut down.
  if (!initialised || shut_down || init_status != srtp_err_status_ok) return;
  if (const int live = live_sessions.load(); live != 0) {
    log_msg(ZELTO_DBG_WRN, "srtp library left up: %d session(s) still alive\n", live);
    return;
  }
  if (const int status = srtp_shutdown(); status != srtp_err_status_ok) {
    log_err("srtp_library_shutdown", __LINE__, "srtp shutdown failed with error code %d\n", status);
  }
  // Set even when srtp_shutdown failed, so it is not attempted twice and srtp_library_status
  // reports the library as unusable.
  shut_down = true;
}

int srtp_library_status() {
  std::lock_guard<std::mutex> guard(library_lock);
  if (shut_down || !initialised) return srtp_err_status_init_fail;
  return init_status;
}

void set_srtp_calls(const SrtpCalls* replacement) {
  calls.store(replacement != nullptr ? replacement : &kLibSrtpCalls);
}

srtp_err_status_t srtp_session_create(srtp_t* session, const srtp_policy_t* policy) {
  const srtp_err_status_t status = calls.load()->create(session, policy);
  // Only a successful create is counted, so a failed one needs no dealloc to keep live_sessions
  // right.
  if (status == srtp_err_status_ok) live_sessions.fetch_add(1);
  return status;
}

srtp_err_status_t srtp_session_dealloc(srtp_t session) {
  const srtp_err_status_t status = calls.load()->dealloc(session);
  // The handle is given up whatever the status: a session the library failed to release is
  // never used again, so it no longer holds the library up.
  live_sessions.fetch_sub(1);
  return status;
}

srtp_err_status_t srtp_session_protect(srtp_t session, void* packet, int* len) {
  return calls.load()->protect(session, packet, len);
}

srtp_err_status_t srtp_session_unprotect(srtp_t session, void* packet, int* len) {
  return calls.load()->unprotect(session, packet, len);
}

void end_srtp_session(srtp_t* session, int* status, const char* function) {
  // With no session, nothing is released and `*status` keeps its earlier value.
  if (*session == nullptr) return;
  const srtp_err_status_t released = srtp_session_dealloc(*session);
  *session = nullptr;
  *status = released;
  if (released != srtp_err_status_ok) {
    log_err(function, __LINE__, "render: srtp shutdown failed with error code %d\n", released);
  }
}

int srtp_live_sessions() { return live_sessions.load(); }

}  // namespace zelto::media
