#pragma once
// The lines a dispatched document writes. In a call the phone sends a handful of documents a
// second; whatever speaks on the control link can send thousands, every one well-formed, and each
// would write its few lines. So every kind of document (the element that decided its dispatch) has
// one throttle for all the lines its documents write: the documents of the first moments of each
// second are logged whole, later ones only now and then, and the first line written after left-out
// ones carries their count (" (N similar lines left out)"). What a document does is never
// throttled, only its lines.
#include <atomic>
#include <cstdint>

#include "common/log_throttle.h"
#include "link/link_namespace.h"

namespace zelto::link {

// Documents of one kind a second whose lines are all written: a call's start, a run of sign-in
// steps or a person keying a number on the phone stay well below it.
inline constexpr uint32_t kDocumentLinesBurst = 20;
// After the burst, the lines of one document per this many.
inline constexpr uint32_t kDocumentLinesEvery = 100;
// Documents of one kind a second whose lines are written at most.
inline constexpr uint32_t kDocumentLinesMaxPerSecond = 30;

// The throttle of one kind of document, shared by every document of that kind.
class DocumentLineGate {
 public:
  DocumentLineGate();
  DocumentLineGate(const DocumentLineGate&) = delete;
  DocumentLineGate& operator=(const DocumentLineGate&) = delete;

 private:
  friend class DocumentLines;
  LogThrottle throttle_;
  // Lines that the level would have shown but the throttle left out since the last written one.
  std::atomic<uint64_t> lines_left_out_{0};
};

// While it lives, the lines this thread writes through document_line() and document_error()
// belong to one document of the gate's kind: all of them are written, or all are left out and
// counted. Without one, those calls write every line.
class DocumentLines {
 public:
  explicit DocumentLines(DocumentLineGate& gate);
  ~DocumentLines();
  DocumentLines(const DocumentLines&) = delete;
  DocumentLines& operator=(const DocumentLines&) = delete;

  // For the line writers below: whether the line of `level` is written (false counts it as left
  // out), and what the first written line ends with (the count of lines left out before it, else "").
  bool admit(uint32_t level);
  const char* take_note();

 private:
  DocumentLineGate& gate_;
  DocumentLines* const outer_;
  const bool written_;
  uint64_t left_out_before_ = 0;
  char note_[64] = {};
};

// An information line of the current document (log_msg's form).
void document_line(uint32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// An error line of the current document, reported by the control link's reception at `line`.
void document_error(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zelto::link
