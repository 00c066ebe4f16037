/*
 * Builds text in the layout of lsusb -v for an enumerated device. It starts with a header carrying
 * the plugged port as device number, the IDs and the manufacturer and product strings. Each
 * printed descriptor follows, indented by its depth, and the report descriptor's items and report
 * sizes come right after the HID descriptor. The language IDs and a zero device status come last.
 */
#include "lsusb_print.h"

#include <cstdio>

#include "descriptor_bytes.h"

namespace vbus {

namespace {

constexpr int kIndentPerDepth = 2;
constexpr std::size_t kNameColumn = 20;
constexpr int kReportDepth = 4;

void print(std::string& out, const PrintedDescriptor& d, const EnumerationResult& r) {
  const std::string indent(static_cast<std::size_t>(d.depth * kIndentPerDepth), ' ');
  out += indent + d.title + "\n";
  for (const auto& f : d.fields) {
    std::string line = indent + std::string(kIndentPerDepth, ' ') + f.name;
    // Values start at column 20 after the indent, so a 6-character name gets 14 spaces; a name of
    // 20 or more characters gets a single space so it never runs into its value.
    line += std::string(f.name.size() < kNameColumn ? kNameColumn - f.name.size() : 1, ' ');
    line += f.value;
    // Index 0 means no string; any other index gets its text appended only if enumeration stored a
    // string for it.
    if (f.string_index != 0 && r.strings.contains(f.string_index)) line += " " + r.strings.at(f.string_index);
    out += line + "\n";
  }
}

}  // namespace

std::string lsusb_text(const EnumerationResult& r) {
  std::string out;
  char head[128];
  std::snprintf(head, sizeof head, "Bus 001 Device %03u: ID %04x:%04x ", r.plugged.port, r.device.vendor_id,
                r.device.product_id);
  out += head;
  if (r.strings.contains(r.device.manufacturer)) out += r.strings.at(r.device.manufacturer) + " ";
  if (r.strings.contains(r.device.product)) out += r.strings.at(r.device.product);
  out += "\n";
  print(out, describe(r.device), r);
  for (const auto& d : r.configuration.printed) {
    print(out, d, r);
    // The report descriptor is listed under its HID descriptor, as lsusb does.
    if (d.title == "HID Device Descriptor:" && !r.report_bytes.empty()) {
      // Depth 4 gives 8 spaces for the heading, and items and reports get two more.
      const std::string indent(static_cast<std::size_t>(kReportDepth * kIndentPerDepth), ' ');
      out += indent + "Report Descriptor: (length is " + std::to_string(r.report_bytes.size()) + ")\n";
      for (const auto& item : r.report.items) out.append(indent).append("  ").append(item).append("\n");
      for (const auto& rep : r.report.reports) {
        out += indent + "  Report " + std::to_string(rep.id) + " " + report_kind_name(rep.kind) + ": " +
               std::to_string(rep.bits) + " bits (" + std::to_string(rep.bytes()) + " bytes)\n";
      }
    }
  }
  out += "Language IDs:";
  for (uint16_t id : r.languages) out += " " + hex(id, 4);
  out += "\nDevice Status:     " + hex(0, 4) + "\n";
  return out;
}

}  // namespace vbus
