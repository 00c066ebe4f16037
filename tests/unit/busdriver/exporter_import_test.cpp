// The export's translation between the device's wire format and standard USB/IP: the device list,
// the import, renumbered requests and translated replies, unlinks and an importer that leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/unit/busdriver/exporter_fixture.h"

namespace {

using namespace exporter_test;

TEST_F(ExporterTest, TheDeviceListCarriesTheDevicesOwnDescriptorFields) {
  plug();
  exporter_.importer_opened("127.0.0.1:50000", false);
  ASSERT_TRUE(exporter_.importer_input(Bytes{0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}));
  const Bytes o = output();
  ASSERT_EQ(o.size(), 12u + 312u + 4u * 4u);
  EXPECT_EQ(rbe32(o, 0), 0x01110005u);
  EXPECT_EQ(rbe32(o, 8), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&o[12 + 256])), "1-1");
  EXPECT_EQ(rbe32(o, 12 + 0x120), 1u);  // busnum
  EXPECT_EQ(rbe32(o, 12 + 0x128), 2u);  // full speed
  EXPECT_EQ(rbe32(o, 12 + 0x12C), 0x12094055u);
  EXPECT_EQ(o[12 + 0x135], 1);  // bConfigurationValue
  EXPECT_EQ(o[12 + 0x137], 4);  // bNumInterfaces
  const Bytes interfaces(o.end() - 16, o.end());
  EXPECT_EQ(interfaces, (Bytes{1, 1, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 3, 0, 0, 0}));
  EXPECT_TRUE(exporter_.importer_finished());
}

TEST_F(ExporterTest, AnImportOfAnotherBusIdOrBeforeTheDescriptorsAreReadIsRefused) {
  exporter_.importer_opened("127.0.0.1:50000", false);
  ASSERT_TRUE(exporter_.importer_input(import_request("1-1")));
  EXPECT_EQ(output(), (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 1}));
  exporter_.importer_closed();
  plug();
  exporter_.importer_opened("127.0.0.1:50001", false);
  ASSERT_TRUE(exporter_.importer_input(import_request("1-2")));
  EXPECT_EQ(output(), (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 1}));
  EXPECT_NE(log_.find("import of \"1-2\" by 127.0.0.1:50001 refused"), std::string::npos) << log_;
}

// A bus id is the importer's own text: a newline or a terminal's escape sequence in it must neither
// end the driver's line nor start a forged one.
TEST_F(ExporterTest, ARefusedBusIdIsLoggedEscaped) {
  plug();
  const struct {
    std::string busid;
    const char* logged;
  } cases[] = {
      {"1-9\n[12/17/26 : 10:00:00] forged", "\"1-9\\x0a[12/17/26 : 10:00:00] forged\""},
      {"\x1b[31m1-9\x1b[0m", "\"\\x1b[31m1-9\\x1b[0m\""},
      {"a\"b\\c\x7f\xff", "\"a\\\"b\\\\c\\x7f\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    log_.clear();
    exporter_.importer_opened("127.0.0.1:50002", false);
    ASSERT_TRUE(exporter_.importer_input(import_request(c.busid)));
    EXPECT_EQ(output(), (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 1}));
    EXPECT_NE(log_.find(std::string("import of ") + c.logged + " by 127.0.0.1:50002 refused"), std::string::npos)
        << log_;
    EXPECT_EQ(log_.find('\x1b'), std::string::npos) << log_;
    EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 1) << log_;
    exporter_.importer_closed();
  }
}

TEST_F(ExporterTest, RequestsAreRenumberedAndRepliesTranslatedToTheStandardForm) {
  import();
  // Control IN split over two reads of the stream: one device request, numbered by the driver.
  const Bytes get = submit(77, 1, 0, 18, {}, {0x80, 6, 0, 1, 0, 0, 18, 0});
  ASSERT_TRUE(exporter_.importer_input(Bytes(get.begin(), get.begin() + 20)));
  EXPECT_TRUE(sent_.empty());
  ASSERT_TRUE(exporter_.importer_input(Bytes(get.begin() + 20, get.end())));
  ASSERT_EQ(sent_.size(), 1u);
  Request q = parse_request(take());
  EXPECT_NE(q.seqnum, 77u);
  EXPECT_EQ(q.size, 48u);
  exporter_.device_record(device_reply(q, 18, kDeviceDescriptor, false));
  Bytes o = output();
  ASSERT_EQ(o.size(), 48u + 18u);
  EXPECT_EQ(rbe32(o, 0), 3u);
  EXPECT_EQ(rbe32(o, 4), 77u);
  EXPECT_EQ(rbe32(o, 12), 0u);  // direction and ep are the client's only
  EXPECT_EQ(rbe32(o, 24), 18u);
  EXPECT_EQ(Bytes(o.begin() + 48, o.end()), kDeviceDescriptor);

  // Control OUT with a data stage: the device says 0 bytes, the importer learns the 3 it sent.
  ASSERT_TRUE(exporter_.importer_input(submit(78, 0, 0, 3, {0x80, 0x3E, 0}, {0x22, 1, 0, 1, 1, 0, 3, 0})));
  q = parse_request(take());
  EXPECT_EQ(q.out, (Bytes{0x80, 0x3E, 0}));
  exporter_.device_record(device_reply(q, 0, {}, false));
  o = output();
  ASSERT_EQ(o.size(), 48u);
  EXPECT_EQ(rbe32(o, 4), 78u);
  EXPECT_EQ(rbe32(o, 24), 3u);

  EXPECT_EQ(exporter_.in_flight(), 0u);
}

TEST_F(ExporterTest, UnlinksAreAnsweredByTheDriverAndTheDevicesLateReplyIsDropped) {
  import();
  ASSERT_TRUE(exporter_.importer_input(submit(10, 1, 3, 64, {})));
  const Request outstanding = parse_request(take());
  ASSERT_TRUE(exporter_.importer_input(unlink(11, 10)));
  EXPECT_TRUE(sent_.empty());  // the device hears nothing of it
  Bytes o = output();
  ASSERT_EQ(o.size(), 48u);
  EXPECT_EQ(rbe32(o, 0), 4u);
  EXPECT_EQ(rbe32(o, 4), 11u);
  EXPECT_EQ(static_cast<int32_t>(rbe32(o, 20)), -104);
  exporter_.device_record(device_reply(outstanding, 33, Bytes(33), false));
  EXPECT_TRUE(output().empty());

  // An unlink after the answer: status 0.
  ASSERT_TRUE(exporter_.importer_input(submit(12, 1, 3, 64, {})));
  exporter_.device_record(device_reply(parse_request(take()), 0, {}, false));
  EXPECT_EQ(output().size(), 48u);
  ASSERT_TRUE(exporter_.importer_input(unlink(13, 12)));
  o = output();
  ASSERT_EQ(o.size(), 48u);
  EXPECT_EQ(rbe32(o, 20), 0u);
}

TEST_F(ExporterTest, AnImporterThatLeavesLeavesNoReplyBehindForTheNext) {
  import();
  ASSERT_TRUE(exporter_.importer_input(submit(5, 1, 3, 64, {})));
  const Request q = parse_request(take());
  exporter_.importer_closed();
  EXPECT_EQ(exporter_.in_flight(), 0u);
  exporter_.importer_opened("127.0.0.1:50002", false);
  ASSERT_TRUE(exporter_.importer_input(import_request("1-1")));
  output();
  exporter_.device_record(device_reply(q, 33, Bytes(33), false));
  EXPECT_TRUE(output().empty());
}

}  // namespace
