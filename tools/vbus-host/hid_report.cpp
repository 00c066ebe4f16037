/*
 * Walks a HID report descriptor item by item, keeping one listing line per item. It sums the bits
 * of each Input, Output and Feature item, from the current Report Size times Report Count, into
 * one report per id and kind. Only the globals that size reports are tracked, with Push and Pop as
 * a stack. Collection depth and report id use are tracked so that structural faults go into Checks
 * after the walk. The walk stops at the first item that runs past the end and keeps what it
 * gathered.
 */
#include "hid_report.h"

#include <cstdio>

#include "descriptor_bytes.h"

namespace vbus {

namespace {

// Short item prefix: bTag (4 bits), bType (2 bits), bSize (2 bits; 3 means four bytes).
constexpr uint8_t kSizeMask = 0x03;
constexpr uint8_t kTypeShift = 2;
constexpr uint8_t kTypeMask = 0x03;
constexpr uint8_t kTagShift = 4;
constexpr uint8_t kSizeCodeFour = 3;
constexpr std::size_t kFourBytes = 4;
constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr std::size_t kLongItemHeader = 3;  // prefix, bDataSize, bLongItemTag

// The two type bits give values 0 to 3, so every type has a name here.
enum ItemType : uint8_t { kMain = 0, kGlobal = 1, kLocal = 2, kReserved = 3 };
enum MainTag : uint8_t { kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC };
enum GlobalTag : uint8_t {
  kUsagePage = 0x0,
  kLogicalMin = 0x1,
  kLogicalMax = 0x2,
  kPhysicalMin = 0x3,
  kPhysicalMax = 0x4,
  kUnitExponent = 0x5,
  kUnit = 0x6,
  kReportSize = 0x7,
  kReportId = 0x8,
  kReportCount = 0x9,
  kPush = 0xA,
  kPop = 0xB,
};
enum LocalTag : uint8_t { kUsage = 0x0, kUsageMin = 0x1, kUsageMax = 0x2 };

// Only the globals that decide report sizes and ids; other global items are listed but not
// tracked.
struct GlobalState {
  uint32_t report_size = 0;
  uint32_t report_count = 0;
  uint8_t report_id = 0;
};

const char* item_name(uint8_t type, uint8_t tag) {
  switch (type) {
    case kMain:
      switch (tag) {
        case kInput:
          return "Input";
        case kOutput:
          return "Output";
        case kCollection:
          return "Collection";
        case kFeature:
          return "Feature";
        case kEndCollection:
          return "End Collection";
        default:
          return "Unknown";
      }
    case kGlobal: {
      static const char* const kNames[] = {"Usage Page",
                                           "Logical Minimum",
                                           "Logical Maximum",
                                           "Physical Minimum",
                                           "Physical Maximum",
                                           "Unit Exponent",
                                           "Unit",
                                           "Report Size",
                                           "Report ID",
                                           "Report Count",
                                           "Push",
                                           "Pop"};
      // kPop is the last of the twelve names, so tags above it fall back to "Unknown".
      return tag <= kPop ? kNames[tag] : "Unknown";
    }
    case kLocal:
      switch (tag) {
        case kUsage:
          return "Usage";
        case kUsageMin:
          return "Usage Minimum";
        case kUsageMax:
          return "Usage Maximum";
        default:
          return "Local";
      }
    default:
      return "Reserved";
  }
}

const char* type_label(uint8_t type) {
  static const char* const kLabels[] = {"Main  ", "Global", "Local ", "Reserved"};
  // type comes from a two-bit field, so it always indexes one of the four labels.
  return kLabels[type];
}

// The line holds the item's data bytes and then their little-endian value in decimal; an item
// without data shows "none".
std::string item_line(uint8_t type, uint8_t tag, std::span<const uint8_t> data, uint32_t value) {
  std::string line = std::string("Item(") + type_label(type) + "): " + item_name(type, tag) + ", data=";
  if (data.empty()) return line + " none";
  line += " [";
  for (uint8_t b : data) line += " " + hex(b, 2);
  return line + " ] " + std::to_string(value);
}

}  // namespace

const char* report_kind_name(ReportKind kind) {
  switch (kind) {
    case ReportKind::kInput:
      return "input";
    case ReportKind::kOutput:
      return "output";
    case ReportKind::kFeature:
      return "feature";
  }
  return "?";
}

// Rounds up to whole bytes, so 12 bits take 2.
uint32_t HidReport::bytes() const { return (bits + kBitsPerByte - 1) / kBitsPerByte; }

ReportDescriptor parse_report_descriptor(std::span<const uint8_t> b, Checks& checks) {
  ReportDescriptor out;
  GlobalState global;
  std::vector<GlobalState> pushed;
  int depth = 0;
  bool ids_used = false;
  bool data_before_id = false;
  std::size_t at = 0;
  while (at < b.size()) {
    const uint8_t prefix = b[at];
    if (prefix == kLongItemPrefix) {
      // No long item tags are defined; a parser steps over them.
      if (at + kLongItemHeader > b.size() || at + kLongItemHeader + b[at + 1] > b.size()) {
        checks.fail("report descriptor: long item at offset " + std::to_string(at) + " runs past the end");
        break;
      }
      out.items.push_back("Item(Long  ): tag " + hex(b[at + 2], 2) + ", " + std::to_string(b[at + 1]) + " bytes");
      at += kLongItemHeader + b[at + 1];
      continue;
    }
    const uint8_t size_code = prefix & kSizeMask;
    // Size code 3 stands for four bytes, so an item carries 0, 1, 2 or 4 data bytes.
    const std::size_t size = size_code == kSizeCodeFour ? kFourBytes : size_code;
    const uint8_t type = (prefix >> kTypeShift) & kTypeMask;
    const uint8_t tag = prefix >> kTagShift;
    if (at + 1 + size > b.size()) {
      checks.fail("report descriptor: item at offset " + std::to_string(at) + " runs past the end");
      break;
    }
    const auto data = b.subspan(at + 1, size);
    uint32_t value = 0;
    // Little-endian and unsigned: data {0x2C, 0x01} gives 300.
    for (std::size_t k = 0; k < size; ++k) value |= static_cast<uint32_t>(data[k]) << (kBitsPerByte * k);
    out.items.push_back(item_line(type, tag, data, value));
    // The offset advances before the item is acted on, so at - 1 - size recovers the item's own
    // offset.
    at += 1 + size;

    if (type == kReserved) {
      checks.fail("report descriptor: item of the reserved type at offset " + std::to_string(at - 1 - size));
    } else if (type == kGlobal) {
      switch (tag) {
        case kReportSize:
          global.report_size = value;
          break;
        case kReportCount:
          global.report_count = value;
          break;
        case kReportId:
          if (value == 0 || value > UINT8_MAX) checks.fail("report descriptor: report id " + std::to_string(value));
          global.report_id = static_cast<uint8_t>(value);
          ids_used = true;
          break;
        case kPush:
          // Push saves a copy of the current state and Pop restores the latest copy.
          pushed.push_back(global);
          break;
        case kPop:
          if (pushed.empty()) {
            checks.fail("report descriptor: Pop without Push");
          } else {
            global = pushed.back();
            pushed.pop_back();
          }
          break;
        default:
          break;
      }
    } else if (type == kMain) {
      if (tag == kCollection) {
        ++depth;
      } else if (tag == kEndCollection) {
        if (depth == 0) checks.fail("report descriptor: End Collection without a Collection");
        else --depth;
      } else if (tag == kInput || tag == kOutput || tag == kFeature) {
        if (depth == 0)
          checks.fail("report descriptor: " + std::string(item_name(type, tag)) + " item outside any collection");
        // Data items before any Report ID are remembered, so they can be flagged at the end if ids
        // are used later.
        if (global.report_id == 0) data_before_id = true;
        const ReportKind kind = tag == kInput    ? ReportKind::kInput
                                : tag == kOutput ? ReportKind::kOutput
                                                 : ReportKind::kFeature;
        // Bits add up per id and kind. For Input id 1, Size 8 Count 2 then Size 1 Count 4 give 20
        // bits, or 3 bytes.
        HidReport* report = nullptr;
        for (auto& r : out.reports) {
          if (r.id == global.report_id && r.kind == kind) report = &r;
        }
        if (report == nullptr) report = &out.reports.emplace_back(HidReport{global.report_id, kind, 0});
        report->bits += global.report_size * global.report_count;
      } else {
        checks.fail("report descriptor: unknown main item tag " + hex(tag, 1));
      }
    }
  }
  // Open collections, unmatched Push, data before the first id and an empty report list are only
  // flagged; the reports found are still returned.
  if (depth != 0) checks.fail("report descriptor: " + std::to_string(depth) + " collection(s) left open");
  if (!pushed.empty()) checks.fail("report descriptor: Push without Pop");
  if (ids_used && data_before_id) checks.fail("report descriptor: data items before the first Report ID");
  if (out.reports.empty()) checks.fail("report descriptor declares no report");
  return out;
}

}  // namespace vbus
