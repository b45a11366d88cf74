/*
 * Builds exposition text from name pieces and numbers. Each piece passes through LineText::append,
 * which fills the stack buffer until one does not fit and from then on writes to the string, so
 * the text is always whole in one of the two. flush reads it without clearing it, so a second
 * flush would send the same text again.
 */
#include "metrics/sample_line.h"

#include <cstring>

#include "base/text_sink.h"
#include "metrics/metric_name.h"
#include "metrics/number_form.h"

namespace metrics {

char* SampleValue::format(char* buf) const {
  switch (form_) {
    case Form::kUnsigned:
      return formatUnsigned(buf, u_);
    case Form::kSigned:
      return formatSigned(buf, s_);
    case Form::kFloat:
      break;
  }
  return formatFloat(buf, d_);
}

void LineText::append(std::string_view s) {
  if (s.empty()) return;  // an absent piece may have no data pointer at all
  if (spill_.empty() && len_ + s.size() <= sizeof buf_) {
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
    return;
  }
  // Buffered bytes move first to keep the order. The piece is not empty, so spill_ stays non-empty
  // and later pieces follow it there, even ones buf_ has room for.
  if (spill_.empty()) spill_.assign(buf_, len_);
  spill_.append(s);
}

void LineText::appendMetadata(std::string_view family, std::string_view type,
                              std::string_view help) {
  append("# HELP ");
  append(family);
  if (!help.empty()) {
    append(" ");
    append(help);
  }
  append("\n# TYPE ");
  append(family);
  append(" ");
  append(type);
  append("\n");
}

void LineText::appendSample(const SampleName& name, SampleValue value) {
  append(name.family);
  append(name.suffix);
  if (name.label.empty()) {
    append(name.labels);
  } else {
    const LabelAdded added = addedLabel(name.labels, name.label);
    append(added.head);
    append(added.joint);
    append(added.label);
    append("}");
  }
  // The two extra bytes hold the leading space and the newline; the length comes from `end`, so no
  // terminator is needed.
  char number[kMaxNumberChars + 2];
  number[0] = ' ';
  char* end = value.format(number + 1);
  *end++ = '\n';
  append(std::string_view(number, static_cast<size_t>(end - number)));
}

void LineText::flush(base::TextSink& out) const {
  out.write(spill_.empty() ? std::string_view(buf_, len_) : std::string_view(spill_));
}

void writeSample(base::TextSink& out, const SampleName& name, SampleValue value) {
  LineText line;
  line.appendSample(name, value);
  line.flush(out);
}

}  // namespace metrics
