#include "media/rtp/srtp_policy.h"

#include <cstring>

#include "common/srtp_key.h"
#include "media/media_namespace.h"

namespace zelto::media {

namespace {

struct CryptoSettings {
  srtp_cipher_type_id_t cipher;
  int cipher_key_len;
  srtp_auth_type_id_t auth;
  int auth_key_len;
  int auth_tag_len;
};
// AES_CM_128_HMAC_SHA1_80: AES counter mode over the key with its salt, an 80-bit HMAC-SHA1 tag.
constexpr CryptoSettings kSuite = {SRTP_AES_ICM_128, SRTP_AES_ICM_128_KEY_LEN_WSALT, SRTP_HMAC_SHA1, 20, 10};
static_assert(SRTP_AES_ICM_128_KEY_LEN_WSALT == kSrtpKeyOctets);
// Packets come in order on a LAN, so a short window is enough; a replayed packet is never
// accepted and the same sequence number is never protected twice.
constexpr unsigned long kReplayWindow = 128;
constexpr int kNoRepeatedTransmission = 0;

void set_crypto(srtp_crypto_policy_t* c, srtp_sec_serv_t services) {
  c->cipher_type = kSuite.cipher;
  c->cipher_key_len = kSuite.cipher_key_len;
  c->auth_type = kSuite.auth;
  c->auth_key_len = kSuite.auth_key_len;
  c->auth_tag_len = kSuite.auth_tag_len;
  c->sec_serv = services;
}

void fill_common(srtp_policy_t* policy, unsigned char* key) {
  std::memset(policy, 0, sizeof *policy);
  set_crypto(&policy->rtp, sec_serv_conf_and_auth);
  // No RTCP flows; its settings only have to be valid.
  set_crypto(&policy->rtcp, sec_serv_none);
  policy->key = key;
  policy->window_size = kReplayWindow;
  policy->allow_repeat_tx = kNoRepeatedTransmission;
  policy->next = nullptr;
}

}  // namespace

void fill_srtp_tx_policy(srtp_policy_t* policy, uint32_t ssrc, unsigned char* key) {
  fill_common(policy, key);
  policy->ssrc.type = ssrc_specific;
  policy->ssrc.value = ssrc;
}

void fill_srtp_rx_policy(srtp_policy_t* policy, unsigned char* key) {
  fill_common(policy, key);
  policy->ssrc.type = ssrc_any_inbound;
  policy->ssrc.value = 0;
}

}  // namespace zelto::media
