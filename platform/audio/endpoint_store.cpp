#include "platform/audio/endpoint_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/os/paths.h"
#include "platform/os/private_file.h"
#include "platform/os/registry_file.h"

namespace platform::audio {

namespace {

constexpr const char* kStoreFolder = "/var/lib/corvala";
constexpr const char* kStoreName = "endpoints.reg";
constexpr const char* kLockName = ".endpoints.reg.lock";
constexpr unsigned kStoreFileMode = 0644;
constexpr mode_t kLockFileMode = 0600;
constexpr unsigned kStoreFolderMode = 0755;
constexpr const char* kKeyPrefix = "SOFTWARE\\Corvala\\Endpoints\\";
constexpr const char* kKeySuffix = "\\Properties";
constexpr const char* kRenderKey = "Render";
constexpr const char* kCaptureKey = "Capture";
// The store holds a handful of values per endpoint; anything larger is not the store.
constexpr std::size_t kMaxStoreBytes = 4 * 1024 * 1024;
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
constexpr std::size_t kGuidTextChars = 38;
constexpr char kPidSeparator = ',';
// The GUID text, the separator and a 32-bit number fit with room to spare.
constexpr std::size_t kValueNameBuffer = 64;

std::string store_folder() { return paths::root() + kStoreFolder; }

std::string endpoint_key(DataFlow flow, std::string_view endpoint_id) {
  std::string key = kKeyPrefix;
  key += flow == DataFlow::Capture ? kCaptureKey : kRenderKey;
  key += '\\';
  key += endpoint_id;
  key += kKeySuffix;
  return key;
}

int errno_of(Dword error) {
  switch (error) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
      return ENOENT;
    case kErrorAccessDenied:
      return EACCES;
    default:
      return EIO;
  }
}

// The whole document, or an empty one when there is no file. Returns 0 or an errno value, with
// `problem` (when given) naming the file and what is wrong with it.
int load(regfile::Document& doc, std::string* problem = nullptr) {
  std::string text;
  const Dword rc = read_private_file(endpoint_store_file(), text, kMaxStoreBytes, problem);
  if (rc == kErrorFileNotFound) return 0;
  if (rc != kErrorSuccess) return errno_of(rc);
  doc = regfile::parse(text);
  return 0;
}

int save(const regfile::Document& doc) {
  const Dword rc = replace_file(endpoint_store_file(), regfile::serialize(doc), kStoreFileMode, kStoreFolderMode);
  return rc == kErrorSuccess ? 0 : errno_of(rc);
}

bool parse_hex(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  out = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + kDecimalBase;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + kDecimalBase;
    if (digit < 0) return false;
    out = out * kHexBase + static_cast<uint64_t>(digit);
  }
  return true;
}

// The inverse of property_value_name; false for any other name.
bool parse_value_name(std::string_view name, PropertyKey& key) {
  if (name.size() <= kGuidTextChars + 1 || name[0] != '{' || name[kGuidTextChars - 1] != '}' ||
      name[kGuidTextChars] != kPidSeparator) {
    return false;
  }
  // Field widths in hex digits between the dashes.
  constexpr std::size_t kWidths[] = {8, 4, 4, 4, 12};
  std::size_t pos = 1;
  uint64_t fields[std::size(kWidths)] = {};
  for (std::size_t i = 0; i < std::size(kWidths); ++i) {
    if (!parse_hex(name.substr(pos, kWidths[i]), fields[i])) return false;
    pos += kWidths[i];
    const char expected = i + 1 < std::size(kWidths) ? '-' : '}';
    if (name[pos] != expected) return false;
    ++pos;
  }
  uint64_t pid = 0;
  for (char c : name.substr(kGuidTextChars + 1)) {
    if (c < '0' || c > '9') return false;
    pid = pid * kDecimalBase + static_cast<uint64_t>(c - '0');
    if (pid > UINT32_MAX) return false;
  }
  key.fmtid.data1 = static_cast<uint32_t>(fields[0]);
  key.fmtid.data2 = static_cast<uint16_t>(fields[1]);
  key.fmtid.data3 = static_cast<uint16_t>(fields[2]);
  // data4: two bytes from the fourth group, six from the fifth.
  constexpr unsigned kByteBits = 8;
  constexpr std::size_t kFourthGroupBytes = 2;
  for (std::size_t i = 0; i < kFourthGroupBytes; ++i) {
    key.fmtid.data4[i] = static_cast<uint8_t>(fields[3] >> (kByteBits * (kFourthGroupBytes - 1 - i)));
  }
  const std::size_t last = key.fmtid.data4.size() - kFourthGroupBytes;
  for (std::size_t i = 0; i < last; ++i) {
    key.fmtid.data4[kFourthGroupBytes + i] = static_cast<uint8_t>(fields[4] >> (kByteBits * (last - 1 - i)));
  }
  key.pid = static_cast<uint32_t>(pid);
  return true;
}

// Writers in this process take the mutex; writers in other processes are kept apart by a lock on
// a lock file beside the store (the store itself is replaced by every write). The lock file is
// the writers' alone (mode 0600 in the service's folder): a lock that any local user could take,
// such as one on the folder, would let that user hold every writer, the service's worker among
// them, for as long as the user likes.
std::mutex& writer_mutex() {
  static std::mutex m;
  return m;
}

class StoreWriteLock {
 public:
  StoreWriteLock() : guard_(writer_mutex()) {
    if (paths::make_dirs(store_folder(), kStoreFolderMode) != 0) return;
    const std::string path = store_folder() + "/" + kLockName;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode);
    if (fd_ < 0) return;  // the write itself will report what is wrong with the folder
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~StoreWriteLock() {
    if (fd_ >= 0) close(fd_);
  }
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

}  // namespace

std::string endpoint_store_file() { return store_folder() + "/" + kStoreName; }

std::string property_value_name(const PropertyKey& key) {
  const Guid& g = key.fmtid;
  char text[kValueNameBuffer];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x},%u", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7],
                key.pid);
  return text;
}

StoredValues read_endpoint_values(DataFlow flow, std::string_view endpoint_id, std::string* problem) {
  StoredValues out;
  regfile::Document doc;
  if (load(doc, problem) != 0) return out;
  for (const regfile::Value& v : regfile::values_of(doc, Hive::LocalMachine, endpoint_key(flow, endpoint_id))) {
    PropertyKey key;
    if (v.type != kRegBinary || !parse_value_name(v.name, key)) continue;
    out.emplace_back(key, v.data);
  }
  return out;
}

int write_endpoint_values(DataFlow flow, std::string_view endpoint_id, const StoredValues& values,
                          const std::vector<PropertyKey>& removed) {
  const std::string key = endpoint_key(flow, endpoint_id);
  if (!regfile::writable_key(key)) return EINVAL;
  StoreWriteLock lock;
  regfile::Document doc;
  if (int err = load(doc)) return err;
  for (const auto& [k, data] : values) {
    regfile::Value v;
    v.name = property_value_name(k);
    v.type = kRegBinary;
    v.data = data;
    regfile::set_value(doc, Hive::LocalMachine, key, std::move(v));
  }
  for (const PropertyKey& k : removed) regfile::remove_value(doc, Hive::LocalMachine, key, property_value_name(k));
  regfile::ensure_header(doc);
  return save(doc);
}

std::string endpoint_store_problem() {
  regfile::Document doc;
  std::string problem;
  if (load(doc, &problem) == 0) return std::string();
  return problem;
}

int clear_endpoint_values(DataFlow flow, std::string_view endpoint_id) {
  const std::string key = endpoint_key(flow, endpoint_id);
  StoreWriteLock lock;
  regfile::Document doc;
  if (int err = load(doc)) return err;
  if (!regfile::remove_key(doc, Hive::LocalMachine, key)) return 0;
  return save(doc);
}

}  // namespace platform::audio
