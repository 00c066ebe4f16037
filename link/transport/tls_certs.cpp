// Certificate checks of a TLS link and their log lines.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "common/log.h"
#include "link/link_namespace.h"
#include "link/transport/tls_link.h"

namespace zelto::link {

void tls_log_certificate(X509* cert) {
  log_err("ShowCerts", __LINE__, "TLS: ShowCerts \n");
  if (cert == nullptr) {
    log_err("ShowCerts", __LINE__, "TLS: No peer certificates configured.\n");
    return;
  }
  log_err("ShowCerts", __LINE__, "extcount : (%d)\n", X509_get_ext_count(cert));
  log_err("ShowCerts", __LINE__, "Server certificates:\n");
  char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  log_err("ShowCerts", __LINE__, "Subject: %s\n", subject != nullptr ? subject : "");
  OPENSSL_free(subject);
  char* issuer = X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0);
  log_err("ShowCerts", __LINE__, "Issuer: %s\n", issuer != nullptr ? issuer : "");
  OPENSSL_free(issuer);
}

void TlsLink::show_certs() {
  auto guard = lock_library();
  X509* cert = ssl_ != nullptr ? SSL_get1_peer_certificate(ssl_) : nullptr;
  tls_log_certificate(cert);
  X509_free(cert);
}

// Runs inside the handshake, on the thread that holds ctl_link_lock. The library has not yet
// recorded the peer certificate at this point, so the certificate shown is the one being checked.
int tls_verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  if (preverify_ok != 0) return preverify_ok;
  const int err = X509_STORE_CTX_get_error(store);
  switch (err) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
      log_err("cert_verify_callback", __LINE__, "TLS: Cert Not yet Valid, error %d\n", err);
      return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      log_err("cert_verify_callback", __LINE__, "TLS: Cert has expired, error %d\n", err);
      return 0;
    default:
      tls_log_certificate(X509_STORE_CTX_get_current_cert(store));
      log_err("cert_verify_callback", __LINE__, "error with certificate - error %d at depth (%d)\n(%s)\n", err,
              X509_STORE_CTX_get_error_depth(store), X509_verify_cert_error_string(err));
      log_err("cert_verify_callback", __LINE__,
              "[cert_verify_callback,tcp]:Server certificate verification failed, Untrusted Certificate,error=%d\n",
              err);
      return 0;
  }
}

}  // namespace zelto::link
