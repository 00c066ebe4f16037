#include "busdriver/driver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "busdriver/importer_admission.h"
#include "busdriver/vhci_attach.h"
#include "platform/bus/device_nodes.h"
#include "platform/net/socket_server.h"
#include "platform/net/tcp_peer_owner.h"
#include "platform/os/clock.h"
#include "platform/os/paths.h"
#include "platform/os/user_groups.h"

namespace busdriver {

namespace {

constexpr const char* kInterfaceClass = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
constexpr const char* kHardwareId = "root\\usbipenum";
constexpr const char* kControlEndpoint = "control";
constexpr const char* kDataEndpoint = "data";
// Only root and the users' group reach the device: the node's folder lets the group in, its
// endpoints let the group connect; nobody else gets either.
constexpr unsigned kNodeFolderMode = 0750;
constexpr unsigned kEndpointMode = 0660;
constexpr unsigned kRuntimeFolderMode = 0755;
// Only the handle being served and the next open wait on the node; a few importers may knock.
constexpr int kNodeBacklog = 4;
constexpr int kTcpBacklog = 8;
// Larger than any record of the bus (Norvex's link buffers are 1,000,000 bytes) and any read.
constexpr std::size_t kBufferSize = 1024 * 1024;
// Records for the device that may wait for its socket; the importer is not read meanwhile.
constexpr std::size_t kMaxDeviceQueue = 256;
// How long a connection may take to say what it wants before it is dropped.
constexpr uint64_t kHandshakeTimeoutMs = 10000;
constexpr int kPollTimeoutMs = 1000;

enum Slot { kStop, kControlListener, kDataListener, kTcpListener, kControl, kData, kImporter, kSlotCount };

}  // namespace

Driver::Driver(const Settings& settings, const DriverOptions& options)
    : settings_(settings),
      options_(options),
      control_([this](const std::string& line) { log(line); }),
      exporter_([this](std::vector<uint8_t>&& r) { return to_device(std::move(r)); },
                [this](const std::string& line) { log(line); }, [] { return platform::tick_ms(); }),
      outside_([this](const std::string& line) { log(line); }),
      buffer_(kBufferSize) {
  control_.on_plugged = [this](const PlugInRecord& r) {
    vhci_tried_ = false;
    exporter_.plugged(r);
  };
  control_.on_unplugged = [this](unsigned) {
    exporter_.unplugged();
    if (importer_fd_ >= 0) close_importer("the device was unplugged");
  };
}

Driver::~Driver() {
  close_importer("the bus driver stops");
  close_data();
  close_control();
  platform::close_socket(control_listener_);
  platform::close_socket(data_listener_);
  platform::close_socket(tcp_listener_);
  if (node_created_) platform::remove_device_node(options_.instance);
}

void Driver::log(const std::string& line) {
  std::fprintf(stderr, "zelto-vbusd: %s\n", line.c_str());
  std::fflush(stderr);
}

bool Driver::start(std::string& error) {
  node_dir_ = platform::paths::device_nodes_dir() + "/" + options_.instance;
  const std::optional<gid_t> group = platform::group_id_by_name(settings_.users_group);
  if (!group) log("no group " + settings_.users_group + ": only root reaches the bus node");
  // The folders above the node as the installed system makes them at boot (tmpfiles.d), in case
  // this bus is the first to need them: the runtime folder open to every user (Norvex's locks are
  // there), the nodes' folder and the node's own to root and the group only.
  struct Folder {
    std::string path;
    unsigned mode;
    bool group_only;
  };
  const Folder folders[] = {{platform::paths::runtime_dir(), kRuntimeFolderMode, false},
                            {platform::paths::device_nodes_dir(), kNodeFolderMode, true},
                            {node_dir_, kNodeFolderMode, true}};
  for (const Folder& f : folders) {
    if (int e = platform::paths::make_dirs(f.path, f.mode); e != 0) {
      error = "cannot create " + f.path + ": " + std::strerror(e);
      return false;
    }
    // A folder left by an earlier run keeps its old mode and group unless they are set again;
    // one the system made is left as it is, but for the group's.
    if (!f.group_only) continue;
    if (int e = platform::hand_to_group(f.path, group, kNodeFolderMode); e != 0) {
      error = "cannot give " + f.path + " to group " + settings_.users_group + ": " + std::strerror(e);
      return false;
    }
  }
  int err = 0;
  const std::string control_path = node_dir_ + "/" + kControlEndpoint;
  const std::string data_path = node_dir_ + "/" + kDataEndpoint;
  control_listener_ = platform::seqpacket_listen(control_path, kNodeBacklog, &err);
  if (control_listener_ >= 0) data_listener_ = platform::seqpacket_listen(data_path, kNodeBacklog, &err);
  if (data_listener_ < 0) {
    error = "cannot listen in " + node_dir_ + ": " + std::strerror(err);
    return false;
  }
  for (const std::string& endpoint : {control_path, data_path}) {
    if (int e = platform::hand_to_group(endpoint, group, kEndpointMode); e != 0) {
      error = "cannot give " + endpoint + " to group " + settings_.users_group + ": " + std::strerror(e);
      return false;
    }
  }
  // Without a TCP export nothing listens: the local vhci-hcd is handed a socket pair.
  if (settings_.export_tcp) {
    tcp_listener_ = platform::tcp_listen(settings_.listen_addr_be, settings_.port, kTcpBacklog, &err);
    if (tcp_listener_ < 0) {
      error = "cannot listen on " + settings_.listen_address + ":" + std::to_string(settings_.port) + ": " +
              std::strerror(err);
      return false;
    }
  }
  // The node is present only once it can be opened.
  platform::DeviceNode node{options_.instance, kInterfaceClass, {kHardwareId}, node_dir_};
  if (int e = platform::create_device_node(node); e != 0) {
    error = "cannot create the bus node: " + std::string(std::strerror(e));
    return false;
  }
  node_created_ = true;
  if (tcp_listener_ >= 0) {
    log("USB/IP server listening on " + settings_.listen_address + ":" +
        std::to_string(platform::listening_port(tcp_listener_)));
  } else {
    log(std::string("no USB/IP server (USBIP_EXPORT is off)") +
        (options_.attach_vhci ? "; plugged devices go to the local vhci-hcd" : "; nothing imports the device"));
  }
  log("bus node " + node_dir_ + " created");
  return true;
}

void Driver::run(platform::EventObject& stop) {
  while (!stop.is_set()) {
    platform::PollEntry e[kSlotCount];
    e[kStop] = {stop.wait_fd(), true};
    e[kControlListener] = {control_fd_ < 0 ? control_listener_ : -1, true};
    e[kDataListener] = {data_fd_ < 0 ? data_listener_ : -1, true};
    e[kTcpListener] = {tcp_listener_, true};
    e[kControl] = {control_fd_, true};
    e[kData] = {data_fd_, true, !device_out_.empty()};
    // The importer is read only while the device takes everything at once.
    e[kImporter] = {importer_fd_, device_out_.empty(), !exporter_.importer_output().empty()};
    int timeout = kPollTimeoutMs;
    if (const auto due = exporter_.deadline()) {
      const uint64_t now = platform::tick_ms();
      timeout = *due <= now ? 0 : static_cast<int>(std::min<uint64_t>(*due - now, kPollTimeoutMs));
    }
    if (platform::poll_entries(e, timeout) < 0) {
      log(std::string("poll failed: ") + std::strerror(errno));
      return;
    }
    if (e[kControlListener].readable) {
      int err = 0;
      control_fd_ = platform::accept_peer(control_listener_, nullptr, nullptr, &err);
    }
    if (e[kDataListener].readable) {
      int err = 0;
      data_fd_ = platform::accept_peer(data_listener_, nullptr, nullptr, &err);
      if (data_fd_ >= 0) exporter_.link_up();
    }
    if (e[kData].writable) flush_device();
    if (e[kData].readable) serve_data();
    if (e[kControl].readable) serve_control();
    if (e[kTcpListener].readable) accept_importer();
    if (importer_fd_ >= 0 && e[kImporter].readable) serve_importer_input();
    // Also without an importer: requests a left importer's stream still has at the device may
    // have to be given up.
    if (!exporter_.tick() && importer_fd_ >= 0) close_importer("");
    if (importer_fd_ >= 0) serve_importer_output();
    if (importer_fd_ >= 0 && !exporter_.importer_imported() &&
        platform::tick_ms() - importer_since_ms_ > kHandshakeTimeoutMs) {
      close_importer("it said nothing usable in time");
    }
    try_vhci_attach();
  }
  log("stopping");
}

bool Driver::to_device(std::vector<uint8_t>&& record) {
  if (data_fd_ < 0) return false;
  if (device_out_.empty()) {
    int err = 0;
    const long n = platform::send_now(data_fd_, record.data(), record.size(), &err);
    if (n == static_cast<long>(record.size())) return true;
    if (n >= 0 || (err != EAGAIN && err != EWOULDBLOCK)) return false;
  }
  if (device_out_.size() >= kMaxDeviceQueue) return false;
  device_out_.push_back(std::move(record));
  return true;
}

void Driver::flush_device() {
  while (!device_out_.empty() && data_fd_ >= 0) {
    auto& r = device_out_.front();
    int err = 0;
    const long n = platform::send_now(data_fd_, r.data(), r.size(), &err);
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
    device_out_.pop_front();
  }
}

void Driver::serve_data() {
  int err = 0;
  const long n = platform::recv_now(data_fd_, buffer_.data(), buffer_.size(), &err);
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
  if (n <= 0) {
    close_data();
    return;
  }
  exporter_.device_record(std::span<const uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
}

void Driver::close_data() {
  if (data_fd_ < 0) return;
  platform::close_socket(data_fd_);
  data_fd_ = -1;
  device_out_.clear();
  // Without its data connection the device cannot be reached: it is no longer exported.
  if (exporter_.device() != nullptr) {
    exporter_.unplugged();
    if (importer_fd_ >= 0) close_importer("the device's data connection closed");
  }
}

void Driver::serve_control() {
  int err = 0;
  const long n = platform::recv_now(control_fd_, buffer_.data(), buffer_.size(), &err);
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
  if (n <= 0) {
    close_control();
    return;
  }
  // A plug-in asks the device for its descriptors at once: its data connection, opened with the
  // handle before the call, is taken first.
  if (data_fd_ < 0) {
    data_fd_ = platform::accept_peer(data_listener_, nullptr, nullptr, &err);
    if (data_fd_ >= 0) exporter_.link_up();
  }
  const auto answer = control_.serve(std::span<const uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
  platform::send_now(control_fd_, answer.data(), answer.size(), &err);
}

void Driver::close_control() {
  if (control_fd_ < 0) return;
  platform::close_socket(control_fd_);
  control_fd_ = -1;
  control_.release_all();
}

void Driver::accept_importer() {
  uint32_t addr = 0;
  uint16_t port = 0;
  int err = 0;
  const int fd = platform::accept_peer(tcp_listener_, &addr, &port, &err);
  if (fd < 0) return;
  const std::string peer = platform::ipv4_text(addr) + ":" + std::to_string(port);
  if (!importer_admitted(fd, addr, peer)) {
    platform::close_socket(fd);
    return;
  }
  if (importer_fd_ >= 0) {
    outside_.write(OutsideLine::kRefused, "connection from " + peer + " refused: another importer is being served");
    platform::close_socket(fd);
    return;
  }
  importer_fd_ = fd;
  importer_since_ms_ = platform::tick_ms();
  exporter_.importer_opened(peer, false);
}

bool Driver::importer_admitted(int fd, uint32_t addr, const std::string& peer) {
  PeerOwner owner;
  // The owner is looked up only for an address allowed at all, so that a stranger's flood costs
  // no more than an accept.
  if (peer_allowed(settings_.allowed, addr)) {
    int err = 0;
    const platform::TcpPeerOwner found = platform::tcp_peer_owner(fd, &err);
    owner.on_this_machine = found.on_this_machine;
    owner.uid = found.uid;
    if (err != 0) {
      outside_.write(OutsideLine::kRefused,
                     "connection from " + peer + ": its socket's user cannot be looked up: " + std::strerror(err));
    }
  }
  const Admission a = admit_importer(settings_.allowed, addr, owner, [this](uint32_t uid) {
    const auto gid = platform::group_id_by_name(settings_.users_group);
    return gid.has_value() && platform::user_in_group(uid, *gid);
  });
  if (a == Admission::kAllowed) return true;
  outside_.write(OutsideLine::kRefused,
                 "connection from " + peer + " refused: " + refusal_text(a, owner, settings_.users_group));
  return false;
}

void Driver::close_importer(const std::string& why) {
  if (importer_fd_ < 0) return;
  platform::close_socket(importer_fd_);
  importer_fd_ = -1;
  if (!why.empty()) outside_.write(OutsideLine::kConnectionClosed, "importer connection closed: " + why);
  exporter_.importer_closed();
}

void Driver::serve_importer_input() {
  int err = 0;
  const long n = platform::recv_now(importer_fd_, buffer_.data(), buffer_.size(), &err);
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
  if (n <= 0) {
    close_importer(exporter_.importer_finished() ? "" : "the importer closed it");
    return;
  }
  if (!exporter_.importer_input(std::span<const uint8_t>(buffer_.data(), static_cast<std::size_t>(n)))) {
    close_importer("");
  }
}

void Driver::serve_importer_output() {
  if (exporter_.importer_overrun()) {
    close_importer("it fell too far behind");
    return;
  }
  auto& out = exporter_.importer_output();
  if (!out.empty()) {
    int err = 0;
    const long n = platform::send_now(importer_fd_, out.data(), out.size(), &err);
    if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) {
      close_importer(std::string("cannot send to it: ") + std::strerror(err));
      return;
    }
    if (n > 0) out.erase(out.begin(), out.begin() + n);
  }
  if (out.empty() && exporter_.importer_finished()) close_importer("");
}

void Driver::try_vhci_attach() {
  if (!options_.attach_vhci || vhci_tried_ || importer_fd_ >= 0) return;
  const ExportedDevice* d = exporter_.device();
  if (d == nullptr) return;
  vhci_tried_ = true;
  int fds[2] = {-1, -1};
  if (int e = platform::stream_socket_pair(fds); e != 0) {
    log(std::string("vhci attach: no socket pair: ") + std::strerror(e));
    return;
  }
  constexpr int kBusShift = 16;
  const uint32_t devid = (d->busnum << kBusShift) | d->devnum;
  std::string error;
  const std::string dir = options_.vhci_dir.empty() ? kVhciDir : options_.vhci_dir;
  const int port = vhci_attach(dir, fds[1], devid, d->speed, error);
  // The kernel keeps its own reference to the socket it was handed.
  platform::close_socket(fds[1]);
  if (port < 0) {
    log("vhci attach of " + d->busid + " failed: " + error);
    platform::close_socket(fds[0]);
    return;
  }
  importer_fd_ = fds[0];
  exporter_.importer_opened("vhci-hcd port " + std::to_string(port), true);
}

}  // namespace busdriver
