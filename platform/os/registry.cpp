#include "platform/os/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/os/paths.h"
#include "platform/os/private_file.h"
#include "platform/os/registry_file.h"
#include "platform/os/registry_hive.h"

namespace platform {

namespace {

constexpr unsigned kUserFileMode = 0600;
constexpr unsigned kUserDirMode = 0700;
constexpr unsigned kMachineFileMode = 0644;
constexpr unsigned kMachineDirMode = 0755;
// A registry file is a few kilobytes; anything this large is not one, and is not read whole.
constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;
constexpr Dword kRrfTypeMask = kRrfRtAny;

struct TypeFlag {
  Dword type;
  Dword flag;
};
constexpr TypeFlag kTypeFlags[] = {
    {kRegNone, kRrfRtRegNone},     {kRegSz, kRrfRtRegSz},       {kRegExpandSz, kRrfRtRegExpandSz},
    {kRegBinary, kRrfRtRegBinary}, {kRegDword, kRrfRtRegDword}, {kRegMultiSz, kRrfRtRegMultiSz},
    {kRegQword, kRrfRtRegQword},
};

// A binary value read with one of these restrictions must have exactly this size.
struct SizedRestriction {
  Dword flags;
  size_t bytes;
};
constexpr SizedRestriction kSizedRestrictions[] = {{kRrfRtDword, 4}, {kRrfRtQword, 8}};

long from_errno(int err) { return static_cast<long>(error_from_errno(err)); }

// Writers in this process take the mutex; writers in other processes are kept apart by an
// exclusive flock on the file's folder (the file itself is replaced by every write, so a lock on
// it would not hold). Readers need neither: they see the old or the new file whole.
std::mutex& writer_mutex() {
  static std::mutex m;
  return m;
}

class FolderLock {
 public:
  explicit FolderLock(const std::string& dir) : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;  // the write itself will report what is wrong with the folder
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

long load(const HiveFile& f, regfile::Document& doc) {
  std::string text;
  long rc = read_hive_text(f, text);
  if (rc == 0) doc = regfile::parse(text);
  return rc;
}

// Temporary file in the same folder, flushed, then renamed over the old file: a reader or a
// crash sees either the old or the new file, never a part of one.
long save(const HiveFile& f, const regfile::Document& doc) {
  return static_cast<long>(replace_file(f.path, regfile::serialize(doc), f.file_mode, f.dir_mode));
}

Dword flag_of(Dword type) {
  for (const TypeFlag& t : kTypeFlags) {
    if (t.type == type) return t.flag;
  }
  return 0;
}

}  // namespace

// RegGetValue's type restriction: 0, kErrorUnsupportedType or kErrorDatatypeMismatch.
long check_restriction(Dword flags, Dword type, size_t bytes) {
  Dword restriction = flags & kRrfTypeMask;
  Dword flag = flag_of(type);
  // Types without a flag of their own pass only when every type is accepted.
  bool accepted = flag != 0 ? (restriction & flag) != 0 : restriction == kRrfRtAny;
  if (!accepted) return kErrorUnsupportedType;
  if (type == kRegBinary) {
    for (const SizedRestriction& s : kSizedRestrictions) {
      if (restriction == s.flags && bytes != s.bytes) return kErrorDatatypeMismatch;
    }
  }
  return 0;
}

namespace {

// Strings are handed out terminated, even when the stored data lacks the zero.
std::vector<uint8_t> returned_bytes(const regfile::Value& v) {
  std::vector<uint8_t> out = v.data;
  if (v.type == kRegSz || v.type == kRegExpandSz) {
    if (out.empty() || out.back() != 0) out.push_back(0);
  } else if (v.type == kRegMultiSz) {
    while (out.size() < 2 || out[out.size() - 1] != 0 || out[out.size() - 2] != 0) out.push_back(0);
  }
  return out;
}

}  // namespace

HiveFile hive_file(Hive hive) {
  HiveFile f;
  if (hive == Hive::CurrentUser) {
    f = {paths::user_registry_file(), paths::user_config_dir(), kUserFileMode, kUserDirMode};
  } else {
    f = {paths::machine_registry_file(), paths::machine_config_dir(), kMachineFileMode, kMachineDirMode};
  }
  return f;
}

long read_hive_text(const HiveFile& f, std::string& text) {
  // The reader the endpoint store uses too: it never waits on a FIFO or device at the path and
  // refuses a file too large to be a registry file. A person may link the file from elsewhere.
  return static_cast<long>(read_private_file(f.path, text, kMaxFileBytes, nullptr, Links::Follow));
}

long reg_get_value(Hive hive, std::string_view key_path, std::string_view value_name, Dword flags, Dword* type,
                   void* data, Dword* size) {
  if ((data != nullptr && size == nullptr) || (flags & kRrfTypeMask) == 0) {
    return kErrorInvalidParameter;
  }
  regfile::Document doc;
  if (long rc = load(hive_file(hive), doc)) return rc;
  const regfile::Value* v = regfile::find_value(doc, hive, key_path, value_name);
  if (v == nullptr) return kErrorFileNotFound;
  if (long rc = check_restriction(flags, v->type, v->data.size())) return rc;
  std::vector<uint8_t> bytes = returned_bytes(*v);
  if (type != nullptr) *type = v->type;
  if (size == nullptr) return 0;
  Dword needed = static_cast<Dword>(bytes.size());
  if (data != nullptr) {
    if (*size < needed) {
      *size = needed;
      return kErrorMoreData;
    }
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  }
  *size = needed;
  return 0;
}

long reg_set_value(Hive hive, std::string_view key_path, std::string_view value_name, Dword type, const void* data,
                   Dword size) {
  if (!regfile::writable_key(key_path) || !regfile::writable_name(value_name) || (data == nullptr && size != 0)) {
    return kErrorInvalidParameter;
  }
  HiveFile f = hive_file(hive);
  std::lock_guard<std::mutex> guard(writer_mutex());
  FolderLock folder(f.dir);
  regfile::Document doc;
  // No file means no keys: the key must have been created before.
  if (long rc = load(f, doc)) return rc;
  if (!regfile::key_exists(doc, hive, key_path)) return kErrorFileNotFound;
  regfile::Value value;
  value.name = std::string(value_name);
  value.type = type;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size != 0) value.data.assign(bytes, bytes + size);
  regfile::set_value(doc, hive, key_path, std::move(value));
  regfile::ensure_header(doc);
  return save(f, doc);
}

long reg_open_key(Hive hive, std::string_view key_path) {
  regfile::Document doc;
  if (long rc = load(hive_file(hive), doc)) return rc;
  return regfile::key_exists(doc, hive, key_path) ? 0 : kErrorFileNotFound;
}

long reg_create_key(Hive hive, std::string_view key_path) {
  if (!regfile::writable_key(key_path)) return kErrorInvalidParameter;
  HiveFile f = hive_file(hive);
  std::lock_guard<std::mutex> guard(writer_mutex());
  if (int err = paths::make_dirs(f.dir, f.dir_mode)) return from_errno(err);
  FolderLock folder(f.dir);
  regfile::Document doc;
  long rc = load(f, doc);
  if (rc != 0 && rc != kErrorFileNotFound) return rc;
  bool file_exists = rc == 0;
  if (file_exists && regfile::key_exists(doc, hive, key_path)) return 0;
  if (!regfile::normalise_key(key_path).empty()) regfile::add_section(doc, hive, key_path);
  regfile::ensure_header(doc);
  return save(f, doc);
}

}  // namespace platform
