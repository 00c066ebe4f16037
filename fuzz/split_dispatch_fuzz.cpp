// The phone's bytes through the splitter and the dispatch: the input is cut into reads at each
// 0xFF byte (so one input also exercises documents and keys split over reads). No link exists
// (LINK_NONE), so nothing is ever sent; the log stays closed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/program.h"
#include "common/run.h"
#include "common/settings.h"
#include "common/shell_events.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "link/xml/document_splitter.h"
#include "link/xml/link_context.h"
#include "link/xml/xml_dispatch.h"
#include "media/media_streams.h"
#include "softdev/soft_device.h"

using namespace zelto::softdev;
using namespace zelto::link;

namespace {
constexpr uint8_t kReadBoundary = 0xFF;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SoftDevice& sd = soft_device();
  pairing_session().choose_link(LINK_NONE);
  // The fuzz program's own objects, as a session would be handed them.
  const LinkContext ctx{zelto::common::Run{zelto::common::program(), zelto::common::settings()}, pairing_session(), sd,
                        zelto::media::media_streams(), zelto::common::shell_events()};
  static DispatchLineGates gates;
  const auto dispatch = [&ctx](std::string_view document) { dispatch_link_document(ctx, document, gates); };
  DocumentSplitter splitter;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(static_cast<char>(kReadBoundary), start);
    if (end == std::string_view::npos) end = all.size();
    splitter.feed(all.substr(start, end - start), dispatch);
    start = end + 1;
  }
  sd.hid_requests.clear();  // keeps the queue from growing over the run
  return 0;
}
