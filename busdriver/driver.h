#pragma once
// The bus driver's loop: one thread polling the bus node's two endpoints towards Norvex, the
// USB/IP listener (only when the settings ask for a TCP export) and the one importer's connection
// (the local vhci-hcd's socket pair, or a TCP importer's). Norvex's side is never made to wait for an
// importer: records for the device go out as soon as the device's socket takes them (the
// importer is not read while any wait), and what the importer does not read piles up only to a
// bound, past which the importer is dropped.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "busdriver/bus_control.h"
#include "busdriver/exporter.h"
#include "busdriver/outside_lines.h"
#include "busdriver/settings.h"
#include "platform/os/event.h"

namespace busdriver {

struct DriverOptions {
  std::string instance = "vbus0";
  bool attach_vhci = false;
  std::string vhci_dir;  // empty: the kernel's own
};

class Driver {
 public:
  Driver(const Settings& settings, const DriverOptions& options);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Creates the node and the listener. false with a message in `error`.
  bool start(std::string& error);
  // Runs until `stop` is set.
  void run(platform::EventObject& stop);

 private:
  bool to_device(std::vector<uint8_t>&& record);
  void flush_device();
  void accept_importer();
  void close_importer(const std::string& why);
  void serve_importer_input();
  void serve_importer_output();
  void serve_control();
  void serve_data();
  void close_data();
  void close_control();
  void try_vhci_attach();
  bool importer_admitted(int fd, uint32_t addr, const std::string& peer);
  void log(const std::string& line);

  Settings settings_;
  DriverOptions options_;
  BusControl control_;
  Exporter exporter_;
  OutsideLines outside_;
  std::string node_dir_;
  bool node_created_ = false;
  int control_listener_ = -1;
  int data_listener_ = -1;
  int tcp_listener_ = -1;
  int control_fd_ = -1;
  int data_fd_ = -1;
  int importer_fd_ = -1;
  uint64_t importer_since_ms_ = 0;
  std::deque<std::vector<uint8_t>> device_out_;
  bool vhci_tried_ = false;
  std::vector<uint8_t> buffer_;
};

}  // namespace busdriver
