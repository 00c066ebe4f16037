// The phone's replies during association, cut into reads at each 0xFF byte (a read asking for
// fewer bytes than a piece holds gets the piece's head, the rest comes with the next read), first
// through the reply reader alone and then through the pairing proof and the GRUU / media-port
// exchange that take values out of them. The first input byte chooses the audio mode (its low
// bit: playback mode, where the media port is asked for as well).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "common/program.h"
#include "common/run.h"
#include "common/settings.h"
#include "fuzz/fuzz_support.h"
#include "link/pairing/assoc_reply_reader.h"
#include "link/pairing/association.h"
#include "link/pairing/association_steps.h"
#include "link/pairing/pairing_session.h"
#include "link/xml/xml_requests.h"
#include "media/media_streams.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;

namespace {

constexpr uint8_t kReadBoundary = 0xFF;
// More replies than any input of the fuzzer's size can hold: the reader must come to an end.
constexpr int kMaxReplies = 100000;

// The phone's side: the pieces in order, then the end of the stream.
class Phone {
 public:
  explicit Phone(std::string_view input) {
    std::size_t start = 0;
    while (start <= input.size()) {
      std::size_t end = input.find(static_cast<char>(kReadBoundary), start);
      if (end == std::string_view::npos) end = input.size();
      pieces_.emplace_back(input.substr(start, end - start));
      start = end + 1;
    }
  }
  AssocReplyReader::ReadFn read_fn() {
    return [this](char* buf, std::size_t len, int*) -> long {
      while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
      if (next_ >= pieces_.size() || len == 0) return 0;
      std::string& piece = pieces_[next_];
      const std::size_t n = std::min(len, piece.size());
      std::memcpy(buf, piece.data(), n);
      piece.erase(0, n);
      return static_cast<long>(n);
    };
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

bool is_result(int r) { return r == kAssocAssociated || r == kAssocFailed || r == kAssocClosed; }

// The settings the code under test reads.
Settings fuzz_settings;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::use_private_machine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SoftDevice& sd = soft_device();
  if (size == 0) return 0;
  fuzz_settings.PLAYBACK_MODE_EN = data[0] & 1u;
  install_settings(&fuzz_settings);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  {
    Phone phone(input);
    AssocReplyReader reader(phone.read_fn());
    // One byte more than a reply takes, so that a write past the reply is caught by its value.
    std::vector<char> out(kAssocReplyBytes + 1);
    int replies = 0;
    for (;; ++replies) {
      if (replies > kMaxReplies) __builtin_trap();
      out[kAssocReplyBytes] = 'X';
      const long n = reader.next(out.data());
      if (out[kAssocReplyBytes] != 'X') __builtin_trap();
      if (n <= 0) break;
      if (static_cast<std::size_t>(n) > kAssocReplyMax || out[static_cast<std::size_t>(n)] != '\0') __builtin_trap();
    }
  }

  const int phone_end = fuzz_support::attach_control_link();
  {
    Phone phone(input);
    AssocReplyReader reader(phone.read_fn());
    std::vector<char> reply(kAssocReplyBytes);
    // The fuzz program's own objects, as a session would be handed them.
    const RequestContext ctx{Run{program(), fuzz_settings}, pairing_session(), sd};
    if (!is_result(assoc_prove_pairing_code(ctx, reader, reply.data()))) __builtin_trap();
    fuzz_support::drain(phone_end);
    if (!is_result(assoc_fetch_gruu_and_media_port(ctx, zelto::media::media_streams(), reader, reply.data())))
      __builtin_trap();
    fuzz_support::drain(phone_end);
  }
  {
    const GruuHandover held = sd.hid_requests.gruu_snapshot();
    if (held.to_send < 0 || static_cast<std::size_t>(held.to_send) >= kGruuBytes) __builtin_trap();
    if (held.gruu[kGruuBytes - 1] != '\0') __builtin_trap();
    sd.hid_requests.reset_gruu_handover();
  }
  pairing_session().ctl_socket.close();
  close(phone_end);
  return 0;
}
