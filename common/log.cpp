/*
 * Builds each line in one std::string: a date-time prefix from the platform's local clock, then
 * the printf-formatted text. emit then writes the line in a single call and flushes. Every entry
 * point resolves the logger through InstalledInstance, so the level gate and the stream follow
 * whichever logger is installed at the moment of the call.
 */
#include "common/log.h"

#include <cstdarg>
#include <string>

#include "common/installed_instance.h"
#include "platform/os/local_time.h"

namespace zelto::common {

namespace {

// The union never destroys the logger, and constinit lets lines logged during static
// initialization find it.
constinit ProcessLifetime<Logger> process_logger;
constinit InstalledInstance<Logger> installed{process_logger.value};

void stamp(char (&date)[16], char (&time_of_day)[16]) { platform::local_date_time(date, time_of_day); }

void append_v(std::string& out, const char* fmt, va_list ap) {
  va_list copy;
  // The sizing attempt consumes the copy, which leaves ap intact for the second pass when the text
  // is longer.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  // n excludes the terminator, so 511 characters still fit; a 600-character text goes to a
  // 601-byte buffer instead.
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  out.append(big.data(), static_cast<std::size_t>(n));
}

// Lines go to standard output, which in file mode has been re-opened onto the log file; nothing
// is written before the log stream exists.
void emit(const std::string& line) {
  std::FILE* out = logger().log_file;
  if (out == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::string info_prefix() {
  char date[16], tod[16];
  stamp(date, tod);
  std::string s;
  s.reserve(64);
  s += '[';
  s += date;
  s += " : ";
  s += tod;
  s += "]  Norvex: ";
  return s;
}

}  // namespace

Logger& logger() { return installed.get(); }

void install_logger(Logger* l) { installed.install(l); }

Logger* installed_logger() { return installed.installed(); }

void log_msg(uint32_t level, const char* fmt, ...) {
  if (!log_enabled(level)) return;
  std::string line = info_prefix();
  va_list ap;
  va_start(ap, fmt);
  append_v(line, fmt, ap);
  va_end(ap);
  emit(line);
}

void log_msg_always(const char* fmt, ...) {
  std::string line = info_prefix();
  va_list ap;
  va_start(ap, fmt);
  append_v(line, fmt, ap);
  va_end(ap);
  emit(line);
}

void log_err(const char* function, int line_no, const char* fmt, ...) {
  if (!log_enabled(ZELTO_DBG_ERR)) return;
  char date[16], tod[16];
  stamp(date, tod);
  char head[160];
  std::snprintf(head, sizeof head, "[%s : %s]  Norvex ERR: (%13s:%4d) ", date, tod, function, line_no);
  std::string line = head;
  // A head of 159 characters may have been cut short, so it is rebuilt without the 160-byte bound;
  // the rebuilt form drops only the padding to 13 and 4 columns.
  if (std::string(head).size() >= sizeof head - 1) {
    // A very long function name: print it whole.
    line = "[" + std::string(date) + " : " + tod + "]  Norvex ERR: (" + function + ":" + std::to_string(line_no) + ") ";
  }
  va_list ap;
  va_start(ap, fmt);
  append_v(line, fmt, ap);
  va_end(ap);
  emit(line);
}

void log_raw(const char* fmt, ...) {
  std::string line;
  va_list ap;
  va_start(ap, fmt);
  append_v(line, fmt, ap);
  va_end(ap);
  emit(line);
}

void log_dump(const char* title, const void* data, std::size_t len) {
  if (logger().LOG_LEVEL.load(std::memory_order_relaxed) != ZELTO_DBG_FULL) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(len * 3 + 64);
  out += title;
  out += '\n';
  char cell[8];
  for (std::size_t i = 0; i < len; ++i) {
    std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
    out += cell;
    // Sixteen bytes per row, and the last row ends even when it is short: 20 bytes give one row of
    // 16 and one of 4.
    if (i % 16 == 15 || i + 1 == len) out += '\n';
  }
  emit(out);
}

void log_flush() {
  if (std::FILE* out = logger().log_file) std::fflush(out);
}

}  // namespace zelto::common
