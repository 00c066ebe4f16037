#include "media/rtp/srtp_keys.h"

std::mutex srtp_key_lock;
uint8_t ipp_srtp_key[kSrtpKeyOctets] = {};
int ipp_srtp_key_changed = 0;
uint8_t pc_app_srtp_key[kSrtpKeyOctets + 1] = {};
std::atomic<int> ipp_srtp_key_received{0};
std::atomic<int> srtp_encryption{0};
std::atomic<uint16_t> rtp_new_stream{0};

bool srtp_key_all_zero(const uint8_t* key) {
  uint8_t any = 0;
  for (std::size_t i = 0; i < kSrtpKeyOctets; ++i) any |= key[i];
  return any == 0;
}
