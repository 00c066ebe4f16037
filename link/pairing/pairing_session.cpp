/*
 * Builds the program's own pairing session before main and hands out whichever session is
 * installed. The constructor makes one control link per link kind over the shared control socket
 * and its lock, starting on the no-link one; choose_link swaps the pointer that control_link()
 * reads. Each text is copied in truncated and out whole under its own mutex.
 */
#include "link/pairing/pairing_session.h"

#include <algorithm>
#include <cstring>

#include "common/installed_instance.h"
#include "link/link_namespace.h"
#include "link/pairing/phone_address.h"
#include "link/transport/tls_link.h"

namespace zelto::link {

namespace {

// The program's own session, built before main.
ProcessLifetime<PairingSession> program_session;
// Refers to program_session until another session is installed.
constinit InstalledInstance<PairingSession> installed{program_session.value};

}  // namespace

// tls_link_ is declared before tls_control_link_, so it is built first and can be dereferenced
// when that link is made.
PairingSession::PairingSession()
    : tls_link_(std::make_unique<TlsLink>(ctl_socket, ctl_link_lock)),
      no_link_(make_no_control_link()),
      tcp_link_(make_tcp_control_link(ctl_socket, ctl_link_lock)),
      tls_control_link_(make_tls_control_link(*tls_link_)),
      control_link_(no_link_.get()) {}

void PairingSession::choose_link(int kind) {
  link_kind_.store(kind);
  // An unknown kind keeps the no-link object; the release store pairs with control_link()'s
  // acquire load, so a reader sees the chosen link fully built.
  ControlLink* link = no_link_.get();
  if (kind == LINK_TCP) link = tcp_link_.get();
  if (kind == LINK_TLS) link = tls_control_link_.get();
  control_link_.store(link, std::memory_order_release);
}

PairingSession::~PairingSession() = default;

std::string PairingSession::pair_code() const {
  std::lock_guard<std::mutex> guard(pair_code_lock);
  return std::string(pair_code_, strnlen(pair_code_, kPairCodeBytes));
}

void PairingSession::set_pair_code(std::string_view code) {
  std::lock_guard<std::mutex> guard(pair_code_lock);
  std::memset(pair_code_, 0, sizeof pair_code_);
  // Zero-fills first and copies at most kPairCodeBytes - 1 characters, so the last byte stays zero
  // and the stored code always ends there.
  std::memcpy(pair_code_, code.data(), std::min(code.size(), kPairCodeBytes - 1));
}

std::string PairingSession::phone_ip_text() const {
  std::lock_guard<std::mutex> guard(phone_ip_text_lock);
  return phone_ip_text_value;
}

void PairingSession::set_phone_ip_text(std::string_view text) {
  std::lock_guard<std::mutex> guard(phone_ip_text_lock);
  phone_ip_text_value.assign(text.substr(0, kPhoneIpTextBytes - 1));
}

void PairingSession::set_adap_id(const char* name) {
  std::lock_guard<std::mutex> guard(adap_id_lock);
  std::memset(adap_id, 0, sizeof(adap_id));
  if (name != nullptr) std::memcpy(adap_id, name, strnlen(name, kAdapIdBytes - 1));
}

std::string PairingSession::get_adap_id() const {
  std::lock_guard<std::mutex> guard(adap_id_lock);
  return std::string(adap_id, strnlen(adap_id, kAdapIdBytes));
}

PairingSession& pairing_session() { return installed.get(); }

void install_pairing_session(PairingSession* s) { installed.install(s); }

PairingSession* installed_pairing_session() { return installed.installed(); }

}  // namespace zelto::link
