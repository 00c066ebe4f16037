// A scriptable stand-in for the three WFAPI entries the program uses. See README.md for the
// environment variables that steer it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kInfoClassVersion = 0;
constexpr uint32_t kPlatformWin32Nt = 2;
constexpr size_t kCsdLength = 128;

// Laid out as the Windows version record the caller reads.
struct VersionRecord {
  uint32_t size;
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platform_id;
  char csd[kCsdLength];
};
static_assert(sizeof(VersionRecord) == 148, "the caller reads a 148-byte record");

constexpr const char* kDefaultVersion = "7,15,2000,Fake CSD";
constexpr int kVersionNumbers = 3;

// Without an event script the wait fails after this pause, so a caller's retry loop stays slow.
constexpr auto kUnscriptedWaitFailure = std::chrono::milliseconds(100);
// How often a wait at the end of the script looks for lines appended since.
constexpr auto kScriptPoll = std::chrono::milliseconds(20);
constexpr std::string_view kSleepPrefix = "sleep_ms ";
// The mask bit that releases every pending wait instead of waiting itself.
constexpr uint32_t kEventFlush = 0x01000000;
constexpr uint32_t kEventNone = 0;

// Bumped by every flush; a wait that sees it change since it began returns at once.
std::atomic<unsigned> flush_generation{0};

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// "major,minor,build,csd text": the text is everything after the third comma.
VersionRecord version_from(const char* spec) {
  VersionRecord record{};
  record.size = sizeof(VersionRecord);
  record.platform_id = kPlatformWin32Nt;
  uint32_t* numbers[kVersionNumbers] = {&record.major, &record.minor, &record.build};
  std::string rest = spec;
  for (uint32_t* number : numbers) {
    const auto comma = rest.find(',');
    *number = static_cast<uint32_t>(std::strtoul(rest.substr(0, comma).c_str(), nullptr, 10));
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
  }
  std::strncpy(record.csd, rest.c_str(), kCsdLength - 1);
  return record;
}

// The event script: which file is being played and how many of its lines are used up.
struct Script {
  std::mutex mutex;
  std::string path;
  size_t consumed = 0;
};

Script& script() {
  static Script s;
  return s;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Appends one line per wait call to the file named by FAKE_WFAPI_CALLS, so that a test can see
// which masks were asked for.
void record_call(uint32_t mask) {
  const char* path = env("FAKE_WFAPI_CALLS");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "mask %u\n", static_cast<unsigned>(mask));
    std::fclose(f);
  }
}

// Sleeps up to `duration`; false when a flush came since `generation` was read.
bool sleep_unless_flushed(std::chrono::milliseconds duration, unsigned generation) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (flush_generation.load() == generation) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kScriptPoll));
  }
  return false;
}

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int WFQuerySessionInformationA(void* /*server*/, uint32_t /*session_id*/,
                                                                      int info_class, char** buffer,
                                                                      uint32_t* bytes_returned) {
  if (buffer == nullptr || bytes_returned == nullptr) return 0;
  *buffer = nullptr;
  *bytes_returned = 0;
  if (const char* fail = env("FAKE_WFAPI_QUERY_FAIL"); fail != nullptr && std::strcmp(fail, "1") == 0) return 0;
  if (info_class != kInfoClassVersion) return 0;

  const char* spec = env("FAKE_WFAPI_VERSION");
  const VersionRecord record = version_from(spec != nullptr ? spec : kDefaultVersion);
  auto* memory = static_cast<char*>(std::malloc(sizeof record));
  if (memory == nullptr) return 0;
  std::memcpy(memory, &record, sizeof record);
  *buffer = memory;
  *bytes_returned = sizeof record;
  return 1;
}

__attribute__((visibility("default"))) void WFFreeMemory(void* memory) { std::free(memory); }

__attribute__((visibility("default"))) int WFWaitSystemEvent(void* /*server*/, uint32_t event_mask,
                                                             uint32_t* event_flags) {
  record_call(event_mask);
  if (event_flags == nullptr) return 0;
  // A flush returns at once and releases every wait in progress, each with no event.
  if ((event_mask & kEventFlush) != 0) {
    flush_generation.fetch_add(1);
    *event_flags = kEventNone;
    return 1;
  }
  const unsigned generation = flush_generation.load();
  const char* path = env("FAKE_WFAPI_EVENTS");
  if (path == nullptr) {
    std::this_thread::sleep_for(kUnscriptedWaitFailure);
    return 0;
  }

  Script& s = script();
  std::lock_guard lock(s.mutex);
  if (s.path != path) {
    s.path = path;
    s.consumed = 0;
  }
  // Like the real call this blocks until there is an event: at the end of the script it waits
  // for lines appended to the file.
  for (;;) {
    const std::vector<std::string> lines = read_lines(s.path);
    while (s.consumed < lines.size()) {
      const std::string& line = lines[s.consumed++];
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind(kSleepPrefix, 0) == 0) {
        const auto ms = std::strtoul(line.c_str() + kSleepPrefix.size(), nullptr, 10);
        if (!sleep_unless_flushed(std::chrono::milliseconds(ms), generation)) break;
        continue;
      }
      if (!all_digits(line)) return 0;  // "fail", or anything the fake does not know
      *event_flags = static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
      return 1;
    }
    if (!sleep_unless_flushed(kScriptPoll, generation)) {
      *event_flags = kEventNone;
      return 1;
    }
  }
}

}  // extern "C"
