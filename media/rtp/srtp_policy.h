#pragma once
// The SRTP policies of the two media directions: AES_CM_128_HMAC_SHA1_80 (RFC 3711) for RTP,
// no RTCP protection.
#include <srtp2/crypto_types.h>
#include <srtp2/srtp.h>

#include <cstdint>

namespace zelto::media {

// The PC-to-phone stream: one specific SSRC. `key` (30 octets: master key then salt) must stay
// valid until the session is created.
void fill_srtp_tx_policy(srtp_policy_t* policy, uint32_t ssrc, unsigned char* key);
// The phone-to-PC stream: any inbound SSRC, keyed with the phone's `key`.
void fill_srtp_rx_policy(srtp_policy_t* policy, unsigned char* key);

}  // namespace zelto::media
