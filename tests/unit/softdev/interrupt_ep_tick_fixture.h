#pragma once
// The interrupt endpoint tick driven tick by tick without waiting: one tick with an interrupt
// request pending gives the reply the link thread then writes; the GRUU hand-over is filled in as
// the link thread's pairing side would.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "softdev/interrupt/interrupt_ep.h"
#include "softdev/soft_device.h"
#include "tests/unit/softdev/interrupt_ep_fixture.h"

namespace interrupt_ep_testing {

using namespace zelto::softdev;

class InterruptEpTickTest : public interrupt_ep_testing::InterruptEpFixture {
 protected:
  // One tick with an interrupt request pending (as the UC client always keeps one): the reply the
  // link thread then writes.
  Reply tick() {
    add_interrupt_request();
    interrupt_ep_tick(session_, st_);
    EXPECT_TRUE(int_complete_->try_acquire()) << "every filled request is signalled";
    std::vector<Reply> replies = take_handed_over();
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Reply{} : replies.front();
  }
  std::vector<Reply> ticks(int n) {
    std::vector<Reply> out;
    for (int i = 0; i < n; ++i) out.push_back(tick());
    return out;
  }
  void hold_gruu(const std::string& text) {
    GruuHandover h;
    std::memcpy(h.gruu, text.data(), text.size());
    h.to_send = static_cast<int>(text.size());
    h.report_count = 0;
    h.gruu_send_offset = 0;
    h.gruu_valid = 1;
    h.gruu_send_status = NOT_SENT;
    soft_device().hid_requests.set_gruu_handover(h);
  }
  int gruu_status() { return soft_device().hid_requests.gruu_snapshot().gruu_send_status; }

  InterruptEpState st_;
};

// The desk-phone report with no key down: the first of each two-report sequence.
inline const Bytes kIdle = report({0x01, 0x00, 0x00});

inline std::string gruu_of(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace interrupt_ep_testing
