#pragma once
// The log line, written by every part of Norvex from any thread.
//
//   information: "[MM/DD/YY : HH:MM:SS]  Norvex: <text>"
//   error:       "[MM/DD/YY : HH:MM:SS]  Norvex ERR: (%13s:%4d) <text>"
//
// Each line is formatted whole and written in one call, then the stream is flushed, so lines of
// different threads never mix and the file is complete up to the last line. The text carries its
// own line end.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zelto::common {

// Log levels.
constexpr uint32_t ZELTO_DBG_ANY = 0;
constexpr uint32_t ZELTO_DBG_ERR = 1;
constexpr uint32_t ZELTO_DBG_WRN = 2;
constexpr uint32_t ZELTO_DBG_INFO = 3;
constexpr uint32_t ZELTO_DBG_DBG = 4;
constexpr uint32_t ZELTO_DBG_VDBG = 5;
constexpr uint32_t ZELTO_DBG_PACKET = 6;  // the most frequent events; the level has no name of its own
constexpr uint32_t ZELTO_DBG_FULL = 3513;

// Where the lines go and which pass: the program's one logger, or a test's own while it installs one.
class Logger {
 public:
  constexpr Logger() = default;
  constexpr Logger(std::FILE* file, uint32_t level) : LOG_LEVEL(level), log_file(file) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The log level: 0 until the configuration defaults are set. Read without a lock by every
  // thread; the debug console may change it.
  std::atomic<uint32_t> LOG_LEVEL{0};
  // The stream every line goes to (standard output; in file mode re-opened onto the log file).
  // Assigned during start-up before other threads run; null before the log is set up.
  std::FILE* log_file = nullptr;
};

// The installed logger, or while none is installed the one that lives as long as the process
// (the program's own: it answers from static initialization to the last line at exit).
Logger& logger();
// Makes `l` the logger (nullptr: the process-long one again); `l` must outlive its installation.
void install_logger(Logger* l);
Logger* installed_logger();

// Whether a line of `level` passes the gate (LOG_LEVEL compared as unsigned).
inline bool log_enabled(uint32_t level) { return logger().LOG_LEVEL.load(std::memory_order_relaxed) >= level; }

// Information line of the given level.
void log_msg(uint32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Error line (written from level 1) naming the reporting function and source line.
void log_err(const char* function, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Raw line: no prefix, no gate.
void log_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Ungated information line (the few lines the program always writes).
void log_msg_always(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Hexadecimal dump of `len` bytes, written only when LOG_LEVEL is exactly ZELTO_DBG_FULL.
void log_dump(const char* title, const void* data, std::size_t len);
// Flushes the logger's stream.
void log_flush();

// Error line with the calling function's name and line.
#define LOG_ERR(...) ::zelto::common::log_err(__func__, __LINE__, __VA_ARGS__)

}  // namespace zelto::common
