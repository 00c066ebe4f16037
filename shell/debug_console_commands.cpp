// The debug console's commands other than the TLS test.
#include <array>
#include <cstdint>
#include <string>

#include "common/log.h"
#include "common/soft_device_state.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/passcode.h"
#include "link/pairing/passcode_word.h"
#include "media/playback/qos.h"
#include "platform/os/process_kill.h"
#include "shell/debug_console_commands.h"
#include "shell/shell_namespace.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/interrupt/uc_client_probe.h"
#include "softdev/soft_device.h"

namespace zelto::shell {

namespace {

// Keypad entries: 0 to 9 press a key (sent as the number + 1), 10 leaves; code 0 releases all.
constexpr int32_t kKeypadHighestDigit = 9;
// An entry of 10 is first refused as "Not a correct number", since it lies above
// kKeypadHighestDigit, and then leaves the loop.
constexpr int32_t kKeypadExit = 10;
constexpr uint16_t kKeypadReleased = 0;

// These are the word limits handed to read_word: an address is cut at 19 characters and a passcode
// at 8, and the rest of the line is dropped.
constexpr std::size_t kIpWordMax = 19;
constexpr std::size_t kPasscodeWordMax = 8;
// encode_passcode, decode_passcode and media_socket_qos signal success with 1; any other return
// counts as failure here.
constexpr int kEncodeOk = 1;
constexpr int kDecodeOk = 1;
constexpr int kQosOk = 1;

// The console always gets the first text; the record gets the second only when it is set.
struct StateText {
  const char* console;
  const char* mirror;  // nullptr: none
};

// The unpaired states and any unknown value read as not paired. NOT_INITIALIZED adds nothing to
// the record.
StateText status_text(int32_t state) {
  switch (state) {
    case NOT_INITIALIZED:
      return {"<Status> Device state not initialized </Status>", nullptr};
    case UNPAIRED:
    case WAITING_FOR_CONNECTION:
      return {"<Status> Not Paired </Status>", "\n<Status> Not Paired </Status>\n"};
    case ENUMERATING:
    case ENUMERATING_COMPLETED:
    case SIGNOUT_IN_PROGRESS:
    case SIGNOUT:
    case PAIRED:
      return {"<Status> Paired Mode </Status>", "\n<Status> Paired Mode </Status>\n"};
    case ZELTO_MODE:
      return {"<Status> Zelto Mode </Status>", "\n<Status> Zelto Mode </Status>\n"};
    default:
      return {"<Status>Not Paired </Status>", "\n<Status>Not Paired  </Status>\n"};
  }
}

// PAIR_MODE_INVALID prints an empty string and records nothing, so the command then shows no
// output at all.
StateText pair_mode_console_text(int mode) {
  switch (mode) {
    case PAIR_MODE_INVALID:
      return {"", nullptr};
    case PAIR_MODE_AUTO:
      return {"<PairMode> Auto Mode </pairMode>", "<PairMode> Auto Mode </pairMode>\n"};
    case PAIR_MODE_MANUAL:
      return {"<PairMode> Manual Mode </pairMode>", "<PairMode> Manual Mode </pairMode>\n"};
    default:
      return {"<PairMode> default: unknown </pairMode>", "<PairMode> default: unknown </pairMode>\n"};
  }
}

// Accepts the range ZELTO_DBG_ANY through ZELTO_DBG_VDBG plus the separate ZELTO_DBG_FULL. For
// example, 4 and 3513 pass, and 6 is refused.
bool valid_log_level(int32_t level) {
  return (level >= static_cast<int32_t>(ZELTO_DBG_ANY) && level <= static_cast<int32_t>(ZELTO_DBG_VDBG)) ||
         level == static_cast<int32_t>(ZELTO_DBG_FULL);
}

}  // namespace

// The state is loaded once, so both comparisons see the same value even while another thread
// changes it.
bool console_paired(const SoftDevice& device) {
  const int32_t state = device.Soft_device_state.load();
  return state == PAIRED || state == ZELTO_MODE;
}

ConsoleOutcome console_quit(ConsoleIo& io, const ConsoleCommandRow&, const std::string&) {
  console_say(io, "Quitting Debug shell\n");
  return ConsoleOutcome::Quit;
}

ConsoleOutcome console_runcom(ConsoleIo& io, const ConsoleCommandRow&, const std::string&) {
  // Runs Check_SFB_Status on the device with the run's settings, synchronously on the console
  // thread.
  Check_SFB_Status(io.ctx.device, io.ctx.run.settings);
  return ConsoleOutcome::Continue;
}

ConsoleOutcome console_signin(ConsoleIo& io, const ConsoleCommandRow& row, const std::string&) {
  // Queues this row's request with value 0 and the vendor report value. It then says the row's
  // text and records it after a line feed.
  queue_hid_request(io.ctx.device, row.request, 0, kHidValueVendor);
  console_say(io, "%s", row.said);
  io.mirror.append("\n");
  io.mirror.append(row.said);
  return ConsoleOutcome::Continue;
}

ConsoleOutcome console_status(ConsoleIo& io, const ConsoleCommandRow&, const std::string&) {
  const StateText t = status_text(io.ctx.device.Soft_device_state.load());
  console_say(io, "%s", t.console);
  if (t.mirror != nullptr) io.mirror.append(t.mirror);
  return ConsoleOutcome::Continue;
}

ConsoleOutcome console_pairmode(ConsoleIo& io, const ConsoleCommandRow&, const std::string&) {
  const StateText t = pair_mode_console_text(io.ctx.pairing.pair_mode.load());
  console_say(io, "%s", t.console);
  if (t.mirror != nullptr) io.mirror.append(t.mirror);
  return ConsoleOutcome::Continue;
}

// Says and records its text like "signin" but asks the UC client for nothing: no request of the
// phone's ever leads to a limited sign-in, so none is made up here.
ConsoleOutcome console_limited(ConsoleIo& io, const ConsoleCommandRow& row, const std::string&) {
  console_say(io, "%s", row.said);
  io.mirror.append(row.said);
  return ConsoleOutcome::Continue;
}

ConsoleOutcome console_debug(ConsoleIo& io, const ConsoleCommandRow&, const std::string&) {
  console_say(io,
              "0 for ZELTO_DBG_ANY\n1 for ZELTO_DBG_ERR\n2 for ZELTO_DBG_WRN\n3 for ZELTO_DBG_INFO\n"
              "4 for ZELTO_DBG_DBG\n5 for ZELTO_DBG_VDBG\n3513 (0xDB9) for ZELTO_DBG_FULL\n\n"
              "enter debug level(0 -> 5):\nDebug# ");
  const std::optional<int32_t> level = io.in.read_number();
  // A missing number with the input ended returns quietly. A missing number while input goes on is
  // refused like an out-of-range level.
  if (!level && io.in.ended()) return ConsoleOutcome::Continue;
  if (!level || !valid_log_level(*level)) {
    console_say(io, "debug level not in range\n");
    return ConsoleOutcome::Continue;
  }
  // Stored straight into the shared logger's level. Nothing goes to the record.
  logger().LOG_LEVEL.store(static_cast<uint32_t>(*level));
  return ConsoleOutcome::Continue;
}

ConsoleOutcome console_dpad(ConsoleIo& io, const ConsoleCommandRow& row, const std::string&) {
  console_say(io, "Enter numbers from 0-9\n10 for exit\n");
  for (;;) {
    console_say(io, "tel# ");
    const std::optional<int32_t> n = io.in.read_number();
    // The end of input leaves the loop. A non-number or out-of-range entry is refused but keeps
    // the loop going.
    if (!n && io.in.ended()) break;
    if (n && *n >= 0 && *n <= kKeypadHighestDigit) {
      // A digit d is sent as d + 1 so that 0 stays free for the release: entry 0 queues 1, and
      // entry 9 queues 10.
      queue_hid_request(io.ctx.device, row.request, static_cast<uint16_t>(*n + 1), kHidValueDeskphone);
    } else {
      console_say(io, "Not a correct number\n");
    }
    if (n && *n == kKeypadExit) break;
  }
  // Whatever ended the loop, no key stays pressed.
  queue_hid_request(io.ctx.device, row.request, kKeypadReleased, kHidValueDeskphone);
  return ConsoleOutcome::Continue;
}

ConsoleOutcome console_call_request(ConsoleIo& io, const ConsoleCommandRow& row, const std::string&) {
  queue_hid_request(io.ctx.device, row.request, 0, kHidValueDeskphone);
  // The rows for end, mute and unmute have no text, so they only queue their request.
  if (row.said != nullptr) console_say(io, "%s", row.said);
  return ConsoleOutcome::Continue;
}

ConsoleOutcome console_stop_pb_ack(ConsoleIo& io, const ConsoleCommandRow&, const std::string&) {
  // Sets the device's stop_pb_ack flag to 1 and shows nothing on the console or in the record.
  io.ctx.device.stop_pb_ack.store(1);
  return ConsoleOutcome::Continue;
}

// The code and the address are what the user asked to see: they go to the console and the
// user's own record, never to the log.
ConsoleOutcome console_encrypt_ip(ConsoleIo& io, const ConsoleCommandRow&, const std::string&) {
  console_say(io, "Enter IP Address to encrypt..\n");
  const std::string ip = io.in.read_word(kIpWordMax);
  // An empty word with the input ended means nothing was entered. Otherwise even a failed encode
  // is reported.
  if (ip.empty() && io.in.ended()) return ConsoleOutcome::Continue;
  char code[kPasscodeBytes] = {};
  // The code is encoded as PASSCODE_KIND_MINUTES; the record gets it without a trailing line feed.
  if (encode_passcode(ip.c_str(), code, PASSCODE_KIND_MINUTES) == kEncodeOk) {
    console_say(io, "passcode = %s\n", code);
    io.mirror.append("passcode = ");
    io.mirror.append(code);
  } else {
    console_say(io, "Failed to encrypt IP Address..\n");
    io.mirror.append("Failed to encrypt IP Address..\n");
  }
  return ConsoleOutcome::Continue;
}

ConsoleOutcome console_decrypt(ConsoleIo& io, const ConsoleCommandRow&, const std::string&) {
  console_say(io, "Enter passcode to decrypt..\n");
  io.mirror.append("Enter passcode to decrypt..\n");
  const std::string word = io.in.read_word(kPasscodeWordMax);
  if (word.empty() && io.in.ended()) return ConsoleOutcome::Continue;
  uint32_t ip = 0;
  if (decode_passcode(word.c_str(), &ip) == kDecodeOk) {
    char text[64];
    // The address is shown as a signed decimal and in hex. For example, 0xC0A80001 prints as
    // -1062731775 (0xC0A80001).
    std::snprintf(text, sizeof text, "IP Address = %d (0x%X)\n", static_cast<int32_t>(ip), ip);
    console_say(io, "%s", text);
    io.mirror.append(text);
  } else {
    console_say(io, "Failed to decrypt passcode..\n");
    io.mirror.append("Failed to decrypt passcode..\n");
  }
  return ConsoleOutcome::Continue;
}

ConsoleOutcome console_kill_task(ConsoleIo& io, const ConsoleCommandRow&, const std::string&) {
  console_say(io, "Enter the process ID (PID) to kill..\n");
  io.mirror.append("Enter the process ID (PID) to kill..\n");
  const std::optional<int32_t> pid = io.in.read_number();
  if (!pid && io.in.ended()) return ConsoleOutcome::Continue;
  // Not a number counts as id 0, which is refused like every id of 0 or less.
  const platform::Dword err = platform::kill_process_by_id(pid.value_or(0));
  // The platform's error code is printed on failure. Neither outcome goes to the record.
  if (err == platform::kErrorSuccess) {
    console_say(io, "plink process was killed succesfully\n");
  } else {
    console_say(io, "Failed to kill plink process (%d)\n", static_cast<int>(err));
  }
  return ConsoleOutcome::Continue;
}

ConsoleOutcome console_set_qos(ConsoleIo& io, const ConsoleCommandRow&, const std::string&) {
  console_say(io,
              "Enter any of below QoS level value..\n\t\n"
              "QOSTrafficTypeBestEffort        = 0,\t\t\t\t\t\t\n"
              "QOSTrafficTypeBackground        = 1,\t\t\t\t\t\t\n"
              "QOSTrafficTypeExcellentEffort   = 2,\t\t\t\t\t\t\n"
              "QOSTrafficTypeAudioVideo        = 3,\t\t\t\t\t\t\n"
              "QOSTrafficTypeVoice             = 4,\t\t\t\t\t\t\n"
              "QOSTrafficTypeControl           = 5 \n");
  const std::optional<int32_t> entry = io.in.read_number();
  if (!entry && io.in.ended()) return ConsoleOutcome::Continue;
  // A non-number falls back to QOSTrafficTypeBestEffort. Any number, listed or not, is passed on
  // as the traffic type.
  const int32_t type = entry.value_or(QOSTrafficTypeBestEffort);
  // The outcome goes to the log only, not to the console or the record.
  if (media_socket_qos(io.ctx.streams, type) == kQosOk) {
    log_msg(ZELTO_DBG_WRN, "DSCP value %d (0x%X) set is succesfull\n", type, static_cast<unsigned>(type));
  } else {
    log_err("soft_device_shell", __LINE__, "DSCP value %d (0x%X) set is Failed\n", type, static_cast<unsigned>(type));
  }
  return ConsoleOutcome::Continue;
}

}  // namespace zelto::shell
