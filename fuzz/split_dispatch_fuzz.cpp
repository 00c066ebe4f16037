// The phone's bytes through the splitter and the dispatch: the input is cut into reads at each
// 0xFF byte (so one input also exercises documents and keys split over reads). No link exists
// (LINK_NONE), so nothing is ever sent; the log stays closed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "link/xml/document_splitter.h"
#include "link/xml/xml_dispatch.h"
#include "softdev/soft_device.h"

using namespace zelto::softdev;
using namespace zelto::link;

namespace {
constexpr uint8_t kReadBoundary = 0xFF;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SoftDevice& sd = soft_device();
  pairing_session().choose_link(LINK_NONE);
  DocumentSplitter splitter;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(static_cast<char>(kReadBoundary), start);
    if (end == std::string_view::npos) end = all.size();
    splitter.feed(all.substr(start, end - start), dispatch_xml_document);
    start = end + 1;
  }
  sd.hid_requests.clear();  // keeps the queue from growing over the run
  return 0;
}
