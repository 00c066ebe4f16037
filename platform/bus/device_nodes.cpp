#include "platform/bus/device_nodes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>

#include "platform/os/fault.h"
#include "platform/os/paths.h"

namespace platform {

namespace {

constexpr std::string_view kNodeFile = "node";
constexpr std::string_view kInterfaceClassKey = "InterfaceClass";
constexpr std::string_view kHardwareIdKey = "HardwareID";
constexpr mode_t kNodeFileMode = 0644;
constexpr std::string_view kEnumerateFault = "device_nodes:enumerate";

char ascii_lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool same_guid(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// An instance names one folder directly below the nodes folder.
bool valid_instance(std::string_view instance) {
  return !instance.empty() && instance != "." && instance != ".." && instance.find('/') == std::string_view::npos;
}

// A value must stay on its line of the node file.
bool valid_value(std::string_view value) { return value.find_first_of("\r\n") == std::string_view::npos; }

std::string node_dir(std::string_view instance) { return paths::device_nodes_dir() + "/" + std::string(instance); }

// Reads one node's file; false when the node is not present.
bool read_node(const std::string& dir, DeviceNode& node) {
  const std::string file = dir + "/" + std::string(kNodeFile);
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key(line.data(), eq);
    std::string value = line.substr(eq + 1);
    if (key == kInterfaceClassKey) node.interface_class = std::move(value);
    else if (key == kHardwareIdKey) node.hardware_ids.push_back(std::move(value));
  }
  return true;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Dword enumerate_device_nodes(std::string_view interface_class, std::vector<DeviceNode>& out) {
  out.clear();
  if (take_fault(kEnumerateFault)) return kErrorNotEnoughMemory;
  const std::string root = paths::device_nodes_dir();
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) {
    // No bus has ever made a node: an empty set, as for a class without devices.
    if (errno == ENOENT) return kErrorSuccess;
    return error_from_errno(errno);
  }
  std::vector<DeviceNode> found;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!valid_instance(name)) continue;
    DeviceNode node;
    node.instance = std::string(name);
    node.interface_path = root + "/" + node.instance;
    if (!read_node(node.interface_path, node)) continue;
    if (!same_guid(node.interface_class, interface_class)) continue;
    found.push_back(std::move(node));
  }
  closedir(dir);
  std::sort(found.begin(), found.end(),
            [](const DeviceNode& a, const DeviceNode& b) { return a.instance < b.instance; });
  out = std::move(found);
  return kErrorSuccess;
}

// The file appears whole or not at all (temporary file + rename), so an enumeration running at
// the same time never sees half a node.
int create_device_node(const DeviceNode& node) {
  if (!valid_instance(node.instance) || !valid_value(node.interface_class)) return EINVAL;
  if (!std::all_of(node.hardware_ids.begin(), node.hardware_ids.end(), valid_value)) return EINVAL;
  const std::string dir = node_dir(node.instance);
  if (int err = paths::make_dirs(dir); err != 0) return err;

  std::string content = std::string(kInterfaceClassKey) + "=" + node.interface_class + "\n";
  for (const auto& id : node.hardware_ids) content += std::string(kHardwareIdKey) + "=" + id + "\n";

  static std::atomic<unsigned> sequence{0};
  const std::string final_path = dir + "/" + std::string(kNodeFile);
  const std::string temp_path =
      final_path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(sequence.fetch_add(1));
  const int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNodeFileMode);
  if (fd < 0) return errno;
  int err = write_all(fd, content);
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp_path.c_str(), final_path.c_str()) != 0) err = errno;
  if (err != 0) unlink(temp_path.c_str());
  return err;
}

// The node file goes first, so the node is absent from that moment; then whatever else the folder
// holds (a bus endpoint, a temporary file left by a crash) and the folder itself.
int remove_device_node(std::string_view instance) {
  if (!valid_instance(instance)) return EINVAL;
  const std::string dir = node_dir(instance);
  if (unlink((dir + "/" + std::string(kNodeFile)).c_str()) != 0 && errno != ENOENT) return errno;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return errno;
  int err = 0;
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (unlink((dir + "/" + std::string(name)).c_str()) != 0 && err == 0) err = errno;
  }
  closedir(d);
  if (err == 0 && rmdir(dir.c_str()) != 0) err = errno;
  return err;
}

}  // namespace platform
