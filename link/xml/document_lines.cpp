/*
 * Applies one document's throttle verdict to all its lines. A DocumentLines asks the gate's
 * throttle once, at construction, and becomes this thread's current document, restoring the outer
 * one when it ends, so nested dispatches stack. document_line and document_error format each
 * admitted line and append the count of earlier left-out lines to the first one written.
 */
#include "link/xml/document_lines.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/log.h"
#include "link/xml/document_splitter.h"

namespace zelto::link {

namespace {

// The document whose dispatch runs on this thread now, if any.
thread_local DocumentLines* current_document = nullptr;

constexpr char kLineEnd = '\n';

std::string format_line(const char* fmt, va_list args) {
  va_list sizing;
  va_copy(sizing, args);
  // Measures on a copy, since a va_list is used up once; a failed or empty format gives empty
  // text.
  const int n = std::vsnprintf(nullptr, 0, fmt, sizing);
  va_end(sizing);
  if (n <= 0) return std::string();
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, args);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// The note goes at the end of the line's text, before its line end.
void add_note(std::string& text, const char* note) {
  if (note[0] == '\0') return;
  const bool ends = !text.empty() && text.back() == kLineEnd;
  if (ends) text.pop_back();
  text += note;
  if (ends) text.push_back(kLineEnd);
}

}  // namespace

DocumentLineGate::DocumentLineGate()
    : throttle_(kDocumentLinesBurst, kDocumentLinesEvery, kDocumentLinesMaxPerSecond) {}

DocumentLines::DocumentLines(DocumentLineGate& gate)
    : gate_(gate), outer_(current_document), written_(gate.throttle_.admit()) {
  // Only a written document takes the left-out count, zeroing the shared one so the next written
  // document reports only lines left out after.
  if (written_) left_out_before_ = gate_.lines_left_out_.exchange(0);
  current_document = this;
}

DocumentLines::~DocumentLines() { current_document = outer_; }

bool DocumentLines::admit(uint32_t level) {
  if (!log_enabled(level)) return false;
  // Reached only for lines the level shows, so disabled levels are never counted.
  if (!written_) gate_.lines_left_out_.fetch_add(1);
  return written_;
}

const char* DocumentLines::take_note() {
  if (left_out_before_ == 0) return "";
  std::snprintf(note_, sizeof note_, " (%llu similar lines left out)",
                static_cast<unsigned long long>(left_out_before_));
  // Cleared so only the first written line carries the note.
  left_out_before_ = 0;
  return note_;
}

namespace {

// The text of one line of the current document (if any) into `text`; false when the line is not
// written.
bool document_text(uint32_t level, const char* fmt, va_list args, std::string& text) {
  DocumentLines* document = current_document;
  // Without a current document every line is written, with no note.
  if (document != nullptr && !document->admit(level)) return false;
  text = format_line(fmt, args);
  if (document != nullptr) add_note(text, document->take_note());
  return true;
}

}  // namespace

void document_line(uint32_t level, const char* fmt, ...) {
  std::string text;
  va_list args;
  va_start(args, fmt);
  const bool written = document_text(level, fmt, args, text);
  va_end(args);
  if (written) log_msg(level, "%s", text.c_str());
}

void document_error(int line, const char* fmt, ...) {
  std::string text;
  va_list args;
  va_start(args, fmt);
  const bool written = document_text(ZELTO_DBG_ERR, fmt, args, text);
  va_end(args);
  if (written) log_err(kLinkRxLogFunction, line, "%s", text.c_str());
}

}  // namespace zelto::link
