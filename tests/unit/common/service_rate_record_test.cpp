/*
 * Checks the fixed-size service rate record against known bytes in both directions, and checks
 * where the service socket and its lock file are placed.
 */
#include <gtest/gtest.h>

#include <array>

#include "common/service_rate_record.h"
#include "tests/support/temp_dir.h"

using namespace zelto::common;

namespace {

TEST(ServiceRateRecord, GoldenBytesBothWays) {
  const ServiceRateRecord reply{0, 1, 48000, 1, 0};
  const std::array<uint8_t, kServiceRateRecordBytes> bytes = {0x00, 0x00, 0x01, 0x00, 0x80, 0xBB,
                                                              0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  std::array<uint8_t, kServiceRateRecordBytes> out{};
  // Encoding the reply must give the fixed bytes exactly, and decoding those bytes must give the
  // reply back.
  encode_service_rate_record(reply, out.data());
  EXPECT_EQ(out, bytes);
  EXPECT_EQ(decode_service_rate_record(bytes.data()), reply);

  // These bytes are only decoded, so the decoder is checked on different values in every field and
  // not only on the reply above.
  const std::array<uint8_t, kServiceRateRecordBytes> odd = {0x34, 0x12, 0x02, 0x00, 0x80, 0x3E,
                                                            0x00, 0x00, 0x00, 0x00, 0xCD, 0xAB};
  EXPECT_EQ(decode_service_rate_record(odd.data()), (ServiceRateRecord{0x1234, 2, 16000, 0, 0xABCD}));
}

TEST(ServiceRateRecord, TheSocketAndItsLockLieInTheMachineRuntimeFolder) {
  // ScopedMachine supplies the machine root, and both paths are expected in the same runtime
  // folder under it.
  testing_support::ScopedMachine machine;
  EXPECT_EQ(service_socket_path(), machine.root() + "/run/corvala/zelto-service.sock");
  EXPECT_EQ(service_socket_lock_path(), machine.root() + "/run/corvala/zelto-service.lock");
}

}  // namespace
