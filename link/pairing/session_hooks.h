#pragma once
// The transport, association and set-up routines a pairing session calls out to. The real ones
// are installed by default; tests replace them to drive the session's choices without a phone.
#include <cstdint>
#include <functional>

#include "link/link_namespace.h"
#include "softdev/device_events.h"

namespace zelto::link {

struct SessionHooks {
  std::function<int(const char* host, int port)> initiate_tls;
  std::function<void()> cleanup_tls;
  std::function<int(uint32_t phone_addr_be, uint16_t port_be)> create_ssh_tunnel;
  std::function<int(uint32_t phone_addr_be, uint16_t port_be)> start_assoc_client;
  // `whole_run`: as run_session_setup_and_teardown takes it.
  std::function<void(uint32_t phone_addr_be, const DeviceEvents* whole_run)> run_session;
};
// Set these before a session starts; the session thread reads them without a lock.
SessionHooks& session_hooks();
// Puts the real routines back.
void reset_session_hooks();

}  // namespace zelto::link
