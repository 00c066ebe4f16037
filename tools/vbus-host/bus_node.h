#pragma once
// The bus node: a folder below the machine's device folder with the "node" file that makes it
// present (interface class and hardware ids) and the two listening endpoints of the bus handle,
// "control" and "data" (Unix SOCK_SEQPACKET).
#include <string>

#include "options.h"

namespace vbus {

class BusNode {
 public:
  BusNode() = default;
  ~BusNode();
  BusNode(const BusNode&) = delete;
  BusNode& operator=(const BusNode&) = delete;

  // Makes the folder and the endpoints, then the node file (last, so that the node is present
  // only once it can be opened). false with a message in `error`; what was made is removed.
  bool create(const Options& options, std::string& error);
  // Node file first (the node is absent from then on), then the endpoints and the folder.
  void remove();

  const std::string& path() const { return dir_; }
  int control_listener() const { return control_fd_; }
  int data_listener() const { return data_fd_; }

 private:
  std::string dir_;
  int control_fd_ = -1;
  int data_fd_ = -1;
  bool created_ = false;
};

// Accepts one pending connection of a listener (close-on-exec); -1 when none could be taken.
int accept_connection(int listener);

}  // namespace vbus
