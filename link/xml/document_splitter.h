#pragma once
// Cuts the byte stream of the control link into the phone's XML documents.
//
// The phone writes each document whole, but TCP and TLS hand it over in reads of any size, so the
// bytes of an unfinished document are carried over to the next read (at most kCarryBytes). Between
// documents the phone may send its one-byte keep-alive; such bytes are counted, not parsed: a lone
// byte between documents (white space aside), a read of one byte while no document is unfinished
// whatever its value, and a zero byte wherever it stands (it never belongs to an XML document).
//
// No shared state is touched here; the only side effect is the log, throttled like every line the
// phone's input causes.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/log_throttle.h"
#include "link/link_namespace.h"
#include "link/xml/document_lines.h"

namespace zelto::link {

// The reporting function named by the error lines of the control link's reception.
inline constexpr const char* kLinkRxLogFunction = "discovery_server";

// Whether a received text may go to the log: never when it may carry the phone's SRTP key, also
// when only the tail of the key's element is in it.
bool loggable_link_text(std::string_view text);

class DocumentSplitter {
 public:
  // Bytes of an unfinished document kept across reads.
  static constexpr std::size_t kCarryBytes = 4096;

  using DocumentSink = std::function<void(std::string_view document)>;

  // Takes the bytes of one read and hands every document completed by them to `sink`, in order,
  // each with the one white-space separator that follows it when there is one. Returns the number
  // of keep-alive bytes among them.
  int feed(std::string_view bytes, const DocumentSink& sink);

  // Chooses the end marker of a document whose root is neither request nor response.
  bool request_expected() const { return request_expected_; }
  // Bytes of an unfinished document held.
  std::size_t pending() const { return pending_.size(); }

 private:
  enum class Root { kRequest, kResponse, kNeither, kUndecided };

  void drain(const DocumentSink& sink, int& keepalives, bool full);
  // Length of the first document in pending_ (separator excluded), or npos while it is unfinished.
  std::size_t document_end(bool full);
  void drop_unfinished();

  std::string pending_;
  bool request_expected_ = true;
  // After a dropped document: the bytes up to the next '<' are its rest, not keep-alives.
  bool resync_ = false;
  // The lines of dropped text.
  ThrottledLine drop_log_;
  // The lines every well-formed document writes, throttled as the dispatch throttles its lines.
  ThrottledLine multiple_log_{kDocumentLinesBurst, kDocumentLinesEvery, kDocumentLinesMaxPerSecond};
  ThrottledLine request_log_{kDocumentLinesBurst, kDocumentLinesEvery, kDocumentLinesMaxPerSecond};
  ThrottledLine response_log_{kDocumentLinesBurst, kDocumentLinesEvery, kDocumentLinesMaxPerSecond};
};

}  // namespace zelto::link
