#include "link/xml/document_splitter.h"

#include <cctype>

#include "common/log.h"
#include "link/link_namespace.h"

namespace zelto::link {

namespace {

constexpr std::string_view kDeclarationEnd = "?>";
// One separator character (a line feed) stands between the declaration and the root element.
constexpr std::size_t kRootOffset = 3;
constexpr std::string_view kRequestRoot = "<request";
constexpr std::string_view kResponseRoot = "<response";
constexpr std::string_view kRequestEnd = "</request>";
constexpr std::string_view kResponseEnd = "</response>";
// A document without a root element may still carry a keypad digit.
constexpr std::string_view kDtmfEnd = "</Dtmf>";
constexpr char kDocumentStart = '<';
constexpr char kKeepAliveByte = '\0';
constexpr std::size_t kKeepAliveReadBytes = 1;

constexpr std::string_view kSecretMarkers[] = {"IppSrtpKey", "inline:"};

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Whether `text` begins with `word`, ignoring case.
bool starts_with_ci(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[i]) != lower(word[i])) return false;
  }
  return true;
}

// Whether `text` could still grow into `word`.
bool prefix_of_ci(std::string_view text, std::string_view word) {
  return text.size() < word.size() && starts_with_ci(word, text);
}

void log_received_text(std::string_view text) {
  if (!loggable_link_text(text)) return;
  log_msg(ZELTO_DBG_WRN, "%.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace

bool loggable_link_text(std::string_view text) {
  for (std::string_view marker : kSecretMarkers) {
    if (text.find(marker) != std::string_view::npos) return false;
  }
  return true;
}

int DocumentSplitter::feed(std::string_view bytes, const DocumentSink& sink) {
  if (pending_.empty() && bytes.size() == kKeepAliveReadBytes) return 1;
  int keepalives = 0;
  for (char c : bytes) {
    if (c == kKeepAliveByte) {
      ++keepalives;
      continue;
    }
    if (pending_.size() == kCarryBytes) {
      drain(sink, keepalives, false);
      if (pending_.size() == kCarryBytes) drain(sink, keepalives, true);
    }
    pending_.push_back(c);
  }
  drain(sink, keepalives, false);
  return keepalives;
}

void DocumentSplitter::drain(const DocumentSink& sink, int& keepalives, bool full) {
  for (;;) {
    // Before a document: white space, and single bytes of the phone's keep-alive. A longer run is
    // the broken rest of a document, not counted.
    std::size_t lead = 0;
    while (lead < pending_.size() && pending_[lead] != kDocumentStart) {
      if (is_separator(pending_[lead])) {
        ++lead;
        continue;
      }
      std::size_t run = 0;
      while (lead + run < pending_.size() && pending_[lead + run] != kDocumentStart &&
             !is_separator(pending_[lead + run])) {
        ++run;
      }
      if (run == kKeepAliveReadBytes && !resync_) ++keepalives;
      lead += run;
    }
    pending_.erase(0, lead);
    if (pending_.empty()) return;
    resync_ = false;

    std::size_t end = document_end(full);
    if (end == std::string::npos) {
      if (full) drop_unfinished();
      return;
    }
    if (end < pending_.size() && is_separator(pending_[end])) ++end;
    const std::string document = pending_.substr(0, end);
    pending_.erase(0, end);
    if (!pending_.empty() && multiple_log_.admit(ZELTO_DBG_WRN)) {
      log_msg(ZELTO_DBG_WRN, "Found multiple requests %d%s\n", static_cast<int>(pending_.size()), multiple_log_.note());
    }
    sink(document);
  }
}

std::size_t DocumentSplitter::document_end(bool full) {
  const std::string_view text(pending_);
  const std::size_t declaration = text.find(kDeclarationEnd);
  if (declaration == std::string_view::npos) return std::string::npos;

  const std::size_t root_at = declaration + kRootOffset;
  const std::string_view root_text = root_at < text.size() ? text.substr(root_at) : std::string_view();
  Root root = Root::kNeither;
  if (starts_with_ci(root_text, kRequestRoot)) {
    root = Root::kRequest;
  } else if (starts_with_ci(root_text, kResponseRoot)) {
    root = Root::kResponse;
  } else if (!full && (prefix_of_ci(root_text, kRequestRoot) || prefix_of_ci(root_text, kResponseRoot))) {
    return std::string::npos;  // the root's name has not fully arrived
  }

  std::string_view marker;
  switch (root) {
    case Root::kRequest:
      marker = kRequestEnd;
      break;
    case Root::kResponse:
      marker = kResponseEnd;
      break;
    default:
      marker = request_expected_ ? kRequestEnd : kResponseEnd;
      break;
  }
  std::size_t found = text.find(marker);
  std::size_t end = std::string::npos;
  if (found != std::string_view::npos) {
    end = found + marker.size();
  } else if (root == Root::kNeither || full) {
    // A known root waits for its own end marker; only a document without one is cut at a digit.
    found = text.find(kDtmfEnd);
    if (found != std::string_view::npos) {
      end = found + kDtmfEnd.size();
      marker = kDtmfEnd;
    }
  }
  if (end == std::string::npos) return end;

  if (root == Root::kRequest) {
    request_expected_ = true;
    if (request_log_.admit(ZELTO_DBG_DBG)) log_msg(ZELTO_DBG_DBG, "Found Request%s\n", request_log_.note());
  } else if (root == Root::kResponse) {
    request_expected_ = false;
    if (response_log_.admit(ZELTO_DBG_DBG)) log_msg(ZELTO_DBG_DBG, "Found Response%s\n", response_log_.note());
  }
  if (marker != kResponseEnd) request_expected_ = false;
  return end;
}

void DocumentSplitter::drop_unfinished() {
  // The phone's text is outside input: a flood of it gets a few lines, not one echo per piece.
  if (drop_log_.admit(ZELTO_DBG_ERR)) {
    if (pending_.find(kDeclarationEnd) == std::string::npos) {
      log_err(kLinkRxLogFunction, __LINE__, "Not able to parse Recv request from Tavix len %d%s\n",
              static_cast<int>(pending_.size()), drop_log_.note());
    } else {
      log_err(kLinkRxLogFunction, __LINE__, "Unknown request received%s\n", drop_log_.note());
    }
    log_received_text(pending_);
  }
  pending_.clear();
  resync_ = true;
}

}  // namespace zelto::link
