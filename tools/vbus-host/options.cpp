/*
 * Turns vbus-host's command line into Options. parse_options walks argv once, checks each value
 * against the limits here and writes it over the defaults, then applies the checks that span
 * several options. load_option_files must run afterwards to read the script and WAV files those
 * options name. Whole numbers are taken only as plain decimal digits, and reals through strtod
 * with range checks.
 */
#include "options.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vbus {

namespace {

constexpr const char* kRootVariable = "ZELTO_ROOT";
// Enough for any sensible test; a bigger answer than the table is padded with zeros.
constexpr std::size_t kMaxStatusLength = 4096;
// Keeps strtoul far from overflow; every accepted value is much smaller.
constexpr std::size_t kMaxDigits = 9;
// Upper bound of every millisecond option: 600000 ms, ten minutes.
constexpr unsigned long kMaxMilliseconds = 600000;
constexpr unsigned long kMaxOutstanding = 16;  // the device's rings hold 16 requests a direction
constexpr double kMaxToneHz = 7999.0;          // below the Nyquist frequency of a 16 kHz stream
constexpr double kMinToneDbfs = -96.0;
constexpr unsigned long kMarkGranularityMs = 10;  // marks are whole 10 ms periods
constexpr unsigned long kMinMarkEveryMs = 20;     // a mark needs silence around it

// Succeeds only when strtod used the whole text and the result is finite and within [low, high]:
// "440.5" passes for --tone-hz, while "440Hz" fails because end stops at 'H'.
bool parse_real(std::string_view text, double low, double high, double& value) {
  const std::string s(text);
  char* end = nullptr;
  value = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size() && std::isfinite(value) && value >= low && value <= high;
}

// Digits only, so signs, spaces and hex prefixes that strtoul would take are refused; leading
// zeros pass, so "0600000" reads as 600000.
bool parse_number(std::string_view text, unsigned long max, unsigned long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (text.size() > kMaxDigits) return false;
  value = std::strtoul(std::string(text).c_str(), nullptr, 10);
  return value <= max;
}

// Splits at commas into ports 0 to 127, with duplicates collapsing in the set; an empty part
// inside the list, as in "1,,2", fails, while empty text adds nothing and succeeds.
bool parse_port_list(std::string_view text, std::set<unsigned>& ports) {
  while (!text.empty()) {
    const auto comma = text.find(',');
    unsigned long port = 0;
    if (!parse_number(text.substr(0, comma), kLastPort, port)) return false;
    ports.insert(static_cast<unsigned>(port));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

const char* usage_text() {
  return "usage: vbus-host [--root DIR] [--instance NAME] [--interface-class GUID]\n"
         "                 [--hardware-id ID]... [--no-hardware-id] [--taken P,P,...] [--all-taken]\n"
         "                 [--status-length N] [--fail-plugin] [--events FILE]\n"
         "                 [--no-enumerate] [--lsusb FILE|-] [--reply-timeout MS] [--debounce MS]\n"
         "                 [--uc-client] [--uc-script FILE] [--heartbeat MS] [--interrupt-requests N]\n"
         "                 [--signin-uri URI --signin-user USER --signin-password PASSWORD]\n"
         "                 [--call-audio] [--play WAV | --tone-hz HZ [--tone-dbfs DB]] [--record WAV]\n"
         "                 [--iso-out-outstanding N] [--iso-in-outstanding N] [--sound-server SERVER]\n"
         "                 [--speaker-marks MS]\n";
}

bool parse_options(int argc, char** argv, Options& out, std::string& error, bool& help) {
  help = false;
  // The environment is read before the loop so that a --root anywhere on the line overrides it.
  if (const char* root = std::getenv(kRootVariable)) out.root = root;
  bool ids_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argv entry as this option's value and moves i past it so the loop does not
    // read it as an option; with none left it fails, naming the option.
    auto value = [&](std::string_view& v) {
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    std::string_view v;
    if (arg == "--help" || arg == "-h") {
      // Returns at once: later arguments are not looked at, and the combined checks after the loop
      // are skipped.
      help = true;
      return true;
    } else if (arg == "--root") {
      if (!value(v)) return false;
      out.root = v;
    } else if (arg == "--instance") {
      if (!value(v)) return false;
      // Refuses names that are not one plain path component: empty, ".", "..", or anything with a
      // slash.
      if (v.empty() || v == "." || v == ".." || v.find('/') != std::string_view::npos) {
        error = "bad instance name";
        return false;
      }
      out.instance = v;
    } else if (arg == "--interface-class") {
      if (!value(v)) return false;
      out.interface_class = v;
    } else if (arg == "--hardware-id") {
      if (!value(v)) return false;
      // The first --hardware-id replaces the default list and later ones append; --no-hardware-id
      // empties the list, and ids given after it append to the empty list.
      if (!ids_given) out.hardware_ids.clear();
      ids_given = true;
      out.hardware_ids.emplace_back(v);
    } else if (arg == "--no-hardware-id") {
      ids_given = true;
      out.hardware_ids.clear();
    } else if (arg == "--taken") {
      if (!value(v)) return false;
      if (!parse_port_list(v, out.taken)) {
        error = "bad port list (ports 0 to 127, comma-separated)";
        return false;
      }
    } else if (arg == "--all-taken") {
      // Marks ports 1 to 127; port 0 stays as --taken left it.
      for (unsigned p = kFirstUsablePort; p <= kLastPort; ++p) out.taken.insert(p);
    } else if (arg == "--status-length") {
      if (!value(v)) return false;
      unsigned long n = 0;
      if (!parse_number(v, kMaxStatusLength, n)) {
        error = "bad status length";
        return false;
      }
      out.status_length = n;
    } else if (arg == "--fail-plugin") {
      out.fail_plugin = true;
    } else if (arg == "--events") {
      if (!value(v)) return false;
      out.events_path = v;
    } else if (arg == "--speaker-marks") {
      if (!value(v)) return false;
      unsigned long ms = 0;
      // For example, 30 passes, 25 fails as not a multiple of 10, and 10 fails as below 20.
      if (!parse_number(v, kMaxMilliseconds, ms) || ms % kMarkGranularityMs != 0 || ms < kMinMarkEveryMs) {
        error = "bad --speaker-marks value (milliseconds, a multiple of 10, at least 20)";
        return false;
      }
      out.audio.mark_every_ms = static_cast<uint32_t>(ms);
    } else if (arg == "--sound-server") {
      if (!value(v)) return false;
      if (v.empty()) {
        error = "--sound-server needs a server address";
        return false;
      }
      out.sound_server = v;
    } else if (arg == "--no-enumerate") {
      out.enumerate = false;
    } else if (arg == "--lsusb") {
      if (!value(v)) return false;
      out.lsusb_path = v;
    } else if (arg == "--reply-timeout" || arg == "--debounce") {
      if (!value(v)) return false;
      unsigned long ms = 0;
      // A zero reply timeout is refused; a zero debounce is accepted.
      if (!parse_number(v, kMaxMilliseconds, ms) || (arg == "--reply-timeout" && ms == 0)) {
        error = "bad " + std::string(arg) + " value (milliseconds)";
        return false;
      }
      (arg == "--reply-timeout" ? out.reply_timeout_ms : out.connect_debounce_ms) = ms;
    } else if (arg == "--uc-client") {
      out.uc_client = true;
    } else if (arg == "--uc-script") {
      if (!value(v)) return false;
      out.uc_script_path = v;
      out.uc_client = true;
    } else if (arg == "--heartbeat") {
      if (!value(v)) return false;
      unsigned long ms = 0;
      if (!parse_number(v, kMaxMilliseconds, ms)) {
        error = "bad --heartbeat value (milliseconds, 0: none)";
        return false;
      }
      out.heartbeat_ms = ms;
    } else if (arg == "--interrupt-requests" || arg == "--iso-out-outstanding" || arg == "--iso-in-outstanding") {
      if (!value(v)) return false;
      unsigned long n = 0;
      // Each count is at most 16; the two isochronous counts must be at least 1, while zero
      // interrupt requests is allowed.
      if (!parse_number(v, kMaxOutstanding, n) || (arg != "--interrupt-requests" && n == 0)) {
        error = "bad " + std::string(arg) + " value";
        return false;
      }
      (arg == "--interrupt-requests"    ? out.interrupt_requests
       : arg == "--iso-out-outstanding" ? out.audio.out_outstanding
                                        : out.audio.in_outstanding) = static_cast<unsigned>(n);
    } else if (arg == "--signin-uri" || arg == "--signin-user" || arg == "--signin-password") {
      if (!value(v)) return false;
      // Any one of the three options creates all three slots; slots not given stay empty and are
      // judged after the loop.
      out.signin.resize(3);
      const std::size_t at = arg == "--signin-uri" ? 0 : arg == "--signin-user" ? 1 : 2;
      out.signin[at] = v;
    } else if (arg == "--call-audio") {
      out.call_audio = true;
    } else if (arg == "--play") {
      if (!value(v)) return false;
      out.play_path = v;
    } else if (arg == "--record") {
      if (!value(v)) return false;
      out.audio.record_path = v;
    } else if (arg == "--tone-hz" || arg == "--tone-dbfs") {
      if (!value(v)) return false;
      double x = 0;
      const bool hz = arg == "--tone-hz";
      if (!parse_real(v, hz ? 1.0 : kMinToneDbfs, hz ? kMaxToneHz : 0.0, x)) {
        error = hz ? "bad --tone-hz value (1 to 7999)" : "bad --tone-dbfs value (-96 to 0)";
        return false;
      }
      if (hz) out.audio.tone_hz = x;
      else out.audio.tone_dbfs = x;
    } else {
      error = "unknown option " + std::string(arg);
      return false;
    }
  }
  // Once any sign-in option appears, the URI and user must both be set; the password may be empty.
  if (!out.signin.empty() && (out.signin[0].empty() || out.signin[1].empty())) {
    error = "--signin-uri and --signin-user go together (with --signin-password)";
    return false;
  }
  // tone_hz is set only by --tone-hz, so --tone-dbfs alone does not clash with --play.
  if (!out.play_path.empty() && out.audio.tone_hz) {
    error = "--play and --tone-hz exclude each other";
    return false;
  }
  for (const auto& id : out.hardware_ids) {
    // Checked over the final list after the loop, whatever order the ids came in.
    if (id.find_first_of("\r\n") != std::string::npos) {
      error = "a hardware id must stay on one line";
      return false;
    }
  }
  return true;
}

// Stops at the first file that fails, leaving its message in error; the script is read only when a
// path was given, and the WAV samples are moved into the audio options.
bool load_option_files(Options& options, std::string& error) {
  if (!options.uc_script_path.empty() && !load_script(options.uc_script_path, options.script, error)) return false;
  if (!options.play_path.empty()) {
    WavAudio wav;
    if (!read_wav(options.play_path, wav, error)) return false;
    options.audio.play = std::move(wav.samples);
  }
  return true;
}

}  // namespace vbus
