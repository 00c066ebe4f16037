#pragma once
// The phone's end of a control link in unit tests: what the program wrote, read without waiting
// and cut into its XML documents.
#include <string>
#include <vector>

namespace testing_support {

// A plain TCP control link made of a socketpair: its program end becomes ctl_socket (link kind
// TCP); the phone's end is returned, or -1 when no pair can be made.
int attach_test_control_link();
// Every byte waiting on `fd` now (nothing when none is).
std::string read_waiting(int fd);
// The documents in `bytes`, each from its "<?xml" declaration to the next one.
std::vector<std::string> split_xml_documents(const std::string& bytes);

}  // namespace testing_support
