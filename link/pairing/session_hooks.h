#pragma once
// The transport, association and set-up routines a pairing session calls out to, each handed what
// the session runs with. The real ones come from real_session_hooks(); a test hands its own to
// drive the session's choices without a phone.
#include <cstdint>
#include <functional>

#include "link/link_namespace.h"
#include "softdev/device_events.h"

namespace zelto::link {

struct SessionInputs;

struct SessionHooks {
  std::function<int(const SessionInputs& in, const char* host, int port)> initiate_tls;
  std::function<void(const SessionInputs& in)> cleanup_tls;
  std::function<int(const SessionInputs& in, uint32_t phone_addr_be, uint16_t port_be)> create_ssh_tunnel;
  std::function<int(const SessionInputs& in, uint32_t phone_addr_be, uint16_t port_be)> start_assoc_client;
  // `whole_run`: as run_session_setup_and_teardown takes it.
  std::function<void(const SessionInputs& in, uint32_t phone_addr_be, const DeviceEvents* whole_run)> run_session;
};

// The real routines: TLS on the pairing session's link, the SSH client, the association and the
// session's set-up and teardown.
SessionHooks real_session_hooks();

}  // namespace zelto::link
