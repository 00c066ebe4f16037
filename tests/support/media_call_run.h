#pragma once
// A whole call of the real program with its media: a loopback capture (dumpcap), the bus simulator
// playing the UC client, the phone simulator and norvex in one network namespace of their own.
// The capture starts before anything else and ends after everything else, so it holds every
// packet of the run. Stopping the script (SIGTERM) ends norvex with SIGINT first, then both
// simulators, then the capture; the script's exit code is norvex's.
#include <memory>
#include <string>

#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"

namespace testing_support {

// Files of the run inside the machine folder.
inline constexpr const char* kCallPhoneRecord = "phone.jsonl";
inline constexpr const char* kCallBusEvents = "vbus.jsonl";
inline constexpr const char* kCallCapture = "lo.pcapng";

// Whether `program` is found in one of the folders of PATH.
bool program_on_path(const std::string& program);

// `bus_options` and `sim_options` are shell words ("$W" is the machine folder).
std::unique_ptr<ChildProcess> start_media_call_run(const NorvexMachine& m, const std::string& bus_options,
                                                   const std::string& sim_options);

// The capture's packets on `udp_port` read as RTP, one line each with the tab-separated fields
// ip.src, ip.dst, rtp.p_type, rtp.seq, rtp.timestamp, frame.time_relative, ip.dsfield.dscp,
// rtp.marker, rtp.ssrc, udp.length; empty when tshark cannot read it.
std::string rtp_fields_of_capture(const NorvexMachine& m, int udp_port);

}  // namespace testing_support
