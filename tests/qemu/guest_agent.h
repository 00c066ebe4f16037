// What the parts of the test guest's agent share: its limits, its state and the functions one part
// calls in another.
#pragma once

#include <stddef.h>
#include <sys/types.h>

enum {
  kPollStepMs = 50,
  kMaxLine = 4096,
  kUnknownRequestCode = 127,
  kBusIdSize = 32,  // a USB/IP bus id's field
};

extern const char kControlPortName[];
extern const char kDataPortName[];

// The agent's state, owned by main: the two ports, the running pump and the control port's
// bytes read and not yet used.
struct agent {
  int control_fd;
  int data_fd;
  pid_t pump_pid;
  char control_buf[kMaxLine];
  size_t control_have;
};

// The ports (guest_agent_ports.c).
long long now_ms(void);
void log_console(const char* fmt, ...);
int write_all(int fd, const void* data, size_t size);
int read_exact(int fd, void* data, size_t size, long long deadline);
int open_port(const char* name);
void reply(struct agent* agent, int code, const char* data, size_t size);
void reply_text(struct agent* agent, int code, const char* fmt, ...);
int read_line(struct agent* agent, char* line, size_t size);

// The requests (guest_agent_commands.c, guest_agent_import.c).
void reap_others(struct agent* agent);
void run_command(struct agent* agent, long timeout_ms, const char* command);
void put_file(struct agent* agent, size_t size, const char* path);
void import_device(struct agent* agent, const char* busid, const char* token);
void stop_pump(struct agent* agent);
