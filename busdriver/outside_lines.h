#pragma once
// The bus driver's lines that an importer (or a stream of connections) can cause, each with its
// throttle: however fast connections, records or unlinks arrive, each kind of line is written at
// most a bounded number of times a second, and a written line says how many like it were left
// out. What the importer sent reaches such a line only escaped (escaped_for_log).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log_throttle.h"

namespace busdriver {

enum class OutsideLine : std::size_t {
  kRefused,           // a connection refused at once
  kConnectionClosed,  // the driver closed an importer's connection
  kDeviceList,        // a device list asked for
  kImport,            // an import granted
  kImportRefused,     // an import of something not exported
  kProtocolFault,     // an importer's record broke a rule
  kImporterLeft,      // an importer's connection ended
  kSlowImporter,      // an importer does not read its replies
  kOutDropped,        // the device dropped OUT requests (its ring was full)
  kOutGivenUp,        // OUT requests or slots given up after the patience
  kStrayReply,        // a device record nobody waits for
  kCount,
};

// Lines of one kind written freely at the start of each second, then one per this many events, at
// most this many a second: every line of a handful of importers coming and going within a second
// is written, and a flood of thousands of connections a second costs a few kB of log a second.
inline constexpr uint32_t kImporterLineBurst = 20;
inline constexpr uint32_t kImporterLineEvery = 100;
inline constexpr uint32_t kImporterLineMaxPerSecond = 25;

class OutsideLines {
 public:
  using Log = std::function<void(const std::string&)>;
  explicit OutsideLines(Log log);

  void write(OutsideLine kind, const std::string& line);

 private:
  Log log_;
  std::vector<std::unique_ptr<zelto::common::ThrottledLine>> lines_;
};

}  // namespace busdriver
