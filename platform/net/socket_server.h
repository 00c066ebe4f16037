#pragma once
// Listening sockets and non-blocking connections for a program that serves several peers from one
// poll loop: TCP listeners on an IPv4 address, Unix SOCK_SEQPACKET listeners on a path, accepted
// connections with their peer's address, connected socket pairs, and poll over a set of them.
// Every descriptor made here is close-on-exec and non-blocking; sends never raise SIGPIPE.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// A TCP listener on `addr_be` (network order) : `port` (host order), with address reuse so that a
// restarted server binds at once. Returns the descriptor, or -1 with the errno value in *err.
int tcp_listen(uint32_t addr_be, uint16_t port, int backlog, int* err);
// A Unix SOCK_SEQPACKET listener on `path`; a stale socket file left there is replaced.
int seqpacket_listen(const std::string& path, int backlog, int* err);
// The port a TCP listener is bound to (host order); 0 when it cannot be read.
uint16_t listening_port(int fd);

// One pending connection of a listener. For TCP the peer's IPv4 address (network order) and port
// (host order) are given; for Unix sockets both are 0. -1 with *err when none could be taken.
int accept_peer(int listener, uint32_t* peer_addr_be, uint16_t* peer_port, int* err);

// A connected pair of Unix stream sockets: fds[0] and fds[1]. 0 or an errno value.
int stream_socket_pair(int fds[2]);
// Makes a descriptor blocking again (for handing it to someone who expects that). 0 or errno.
int set_blocking(int fd);

// What one send or receive did. A result of -1 with *err EAGAIN means "not now".
long send_now(int fd, const void* data, std::size_t len, int* err);
// 0 when the peer has closed.
long recv_now(int fd, void* buf, std::size_t len, int* err);
void close_socket(int fd);

struct PollEntry {
  int fd = -1;  // negative: ignored
  bool want_read = false;
  bool want_write = false;
  // Results.
  bool readable = false;  // also set on hang-up and error, so that the next read reports it
  bool writable = false;
};
// Waits at most `timeout_ms` (negative: no limit) of real time for any entry to be ready.
// Returns the number of ready entries, 0 on time-out (also when interrupted), -1 on failure.
int poll_entries(std::span<PollEntry> entries, int timeout_ms);

// The dotted text of an IPv4 address in network order.
std::string ipv4_text(uint32_t addr_be);

// Writes `text` to an existing file in one write (the kernel's attribute files take a command per
// write). 0 or an errno value.
int write_attribute(const std::string& path, const std::string& text);
// Reads a whole small text file into `out`. 0 or an errno value.
int read_text_file(const std::string& path, std::string& out);

}  // namespace platform
