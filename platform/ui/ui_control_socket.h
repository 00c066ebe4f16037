#pragma once
// The UI control channel's socket: a Unix stream socket of mode 0600 at a path, served by one
// thread that reads command lines from every connection and writes back their replies.
#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

namespace platform::ui::control {

struct Client;

class Server {
 public:
  ~Server();

  // False (nothing left behind) when the path is taken by something that is not a stale socket or
  // the socket cannot be made.
  bool start(const std::string& path);
  // Joins the serving thread and removes the socket, if it is still ours.
  void stop();

 private:
  void serve();
  void accept_clients(std::vector<Client>& clients);

  std::string path_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::thread thread_;
};

}  // namespace platform::ui::control
