// The test guest's agent: process 1 of the guest, it serves the host over two virtio-serial
// ports.
//
// Port "zelto.0" carries requests, one line each, and answers "DONE <code> <length>\n" followed
// by <length> bytes of output:
//   PING                      -> code 0, "pong"
//   RUN <timeout_ms> <command> -> the command's exit code (124 on time-out) and its output
//   PUT <length> <path>       -> the next <length> bytes on the port become the file <path>
//   IMPORT <busid> <token>    -> imports a USB/IP device over port "zelto.1" (below)
//   POWEROFF                  -> answers, then powers the guest off
// On start it sends "HELLO zelto-guest-agent <uptime_ms>\n".
//
// Port "zelto.1" is a byte stream the host relays to a USB/IP server, one connection per host
// attachment. Bytes of an earlier import may still be in flight in either direction, so each
// import starts with the line "ZSYNC <token>\n" sent both ways; each side drops what comes
// before the other's token. Then the agent sends OP_REQ_IMPORT, reads OP_REP_IMPORT, gives one
// end of a stream socket pair to the kernel's vhci attach file and copies bytes between the
// other end and the port until either side closes.
//
// This file reads the requests; guest_agent_ports.c holds the ports, guest_agent_commands.c RUN
// and PUT, guest_agent_import.c IMPORT.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <unistd.h>

#include "guest_agent.h"

enum { kMaxPut = 64 * 1024 * 1024 };

int main(void) {
  static struct agent state = {.control_fd = -1, .data_fd = -1, .pump_pid = -1};
  struct agent* agent = &state;
  signal(SIGPIPE, SIG_IGN);
  agent->control_fd = open_port(kControlPortName);
  if (agent->control_fd < 0) {
    log_console("no virtio port %s", kControlPortName);
    return 1;
  }
  agent->data_fd = open_port(kDataPortName);
  if (agent->data_fd < 0) log_console("no virtio port %s: imports are not possible", kDataPortName);

  char hello[128];
  int n = snprintf(hello, sizeof hello, "HELLO zelto-guest-agent %lld\n", now_ms());
  write_all(agent->control_fd, hello, (size_t)n);
  log_console("ready");

  char line[kMaxLine];
  for (;;) {
    if (read_line(agent, line, sizeof line) < 0) {
      usleep(kPollStepMs * 1000);
      continue;
    }
    reap_others(agent);
    if (strcmp(line, "PING") == 0) {
      reply_text(agent, 0, "pong");
    } else if (strncmp(line, "RUN ", 4) == 0) {
      char* rest = line + 4;
      char* end = NULL;
      long timeout_ms = strtol(rest, &end, 10);
      if (end == rest || *end != ' ' || timeout_ms <= 0) {
        reply_text(agent, kUnknownRequestCode, "RUN needs a time-out and a command");
        continue;
      }
      run_command(agent, timeout_ms, end + 1);
    } else if (strncmp(line, "PUT ", 4) == 0) {
      char* end = NULL;
      unsigned long size = strtoul(line + 4, &end, 10);
      if (end == line + 4 || *end != ' ' || size > kMaxPut) {
        // The length is unknown or refused: the bytes that follow cannot be told from requests.
        reply_text(agent, kUnknownRequestCode, "PUT needs a length up to %d and a path", kMaxPut);
        continue;
      }
      put_file(agent, size, end + 1);
    } else if (strncmp(line, "IMPORT ", 7) == 0) {
      char busid[kBusIdSize], token[64];
      if (agent->data_fd < 0) {
        reply_text(agent, 1, "no port %s", kDataPortName);
      } else if (sscanf(line + 7, "%31s %63s", busid, token) != 2) {
        reply_text(agent, kUnknownRequestCode, "IMPORT needs a bus id and a token");
      } else {
        import_device(agent, busid, token);
      }
    } else if (strcmp(line, "POWEROFF") == 0) {
      reply_text(agent, 0, "bye");
      stop_pump(agent);
      sync();
      reboot(RB_POWER_OFF);
    } else {
      reply_text(agent, kUnknownRequestCode, "unknown request");
    }
  }
}
