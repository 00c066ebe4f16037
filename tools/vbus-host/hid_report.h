#pragma once
// A HID report descriptor read as HID 1.11 section 6.2.2 defines its items: what reports the
// device declares (report id, input/output/feature, size) and whether the item stream is sound.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "usb_descriptors.h"

namespace vbus {

enum class ReportKind { kInput, kOutput, kFeature };
const char* report_kind_name(ReportKind kind);

struct HidReport {
  uint8_t id = 0;  // 0: the device uses no report ids
  ReportKind kind = ReportKind::kInput;
  uint32_t bits = 0;
  uint32_t bytes() const;  // the report's data, without the report id byte
};

struct ReportDescriptor {
  std::vector<HidReport> reports;  // ordered by first appearance
  std::vector<std::string> items;  // one line per item, for the listing
};

ReportDescriptor parse_report_descriptor(std::span<const uint8_t> bytes, Checks& checks);

}  // namespace vbus
