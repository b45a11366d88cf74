#pragma once

// One sample line of the exposition, "<name> <value>\n", built in one place: the counter, the
// summary and its quantiles, the line operations and the statistics blocks all end their lines
// here, so the line's form is decided once.
//
// A sample's name is given in pieces so that derived names need no string of their own: a
// family, a suffix such as "_sum", "_count" or "_bucket", a label part as splitName gives it,
// and optionally one more label (quantile="0.5", le="0.25") added as addLabel adds it.
//
// LineText gathers one or a few lines on the stack and hands them to a sink in one write; it
// allocates only for a text longer than kInlineBytes. Not thread-safe: one per call, on the
// caller's stack. Everything else here is pure and safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {
class TextSink;
}

namespace metrics {

// A sample value and the form it is written in.
class SampleValue {
 public:
  // Integer form, unsigned.
  static SampleValue integer(uint64_t v) { return SampleValue(Form::kUnsigned, v, 0, 0); }
  // Integer form, with a '-' when negative.
  static SampleValue signedInteger(int64_t v) { return SampleValue(Form::kSigned, 0, v, 0); }
  // Float form.
  static SampleValue floating(double v) { return SampleValue(Form::kFloat, 0, 0, v); }

  // Writes the value's text into `buf`, which holds kMaxNumberChars bytes; returns its end.
  char* format(char* buf) const;

 private:
  enum class Form { kUnsigned, kSigned, kFloat };
  SampleValue(Form form, uint64_t u, int64_t s, double d) : form_(form), u_(u), s_(s), d_(d) {}

  Form form_;
  uint64_t u_;
  int64_t s_;
  double d_;
};

// The name of one sample line, in pieces written one after another.
struct SampleName {
  std::string_view family;       // or a whole name, with its label part
  std::string_view suffix = {};  // "_sum", "_count", "_bucket", ...
  std::string_view labels = {};  // "{...}" or empty
  std::string_view label = {};   // one label added to `labels`, such as le="0.5"; may be empty
};

class LineText {
 public:
  static constexpr size_t kInlineBytes = 512;

  LineText() = default;
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;

  void append(std::string_view s);
  // "# HELP <family>\n# TYPE <family> <type>\n"; with a help text (escaped as the exposition
  // needs, see escapeHelp) the first line is "# HELP <family> <help>\n".
  void appendMetadata(std::string_view family, std::string_view type, std::string_view help = {});
  // "<name> <value>\n".
  void appendSample(const SampleName& name, SampleValue value);
  // Hands everything appended so far to `out` in one write.
  void flush(base::TextSink& out) const;

 private:
  char buf_[kInlineBytes];
  size_t len_ = 0;
  std::string spill_;  // the whole text, once it outgrew buf_
};

// "<name> <value>\n" to `out` in one write.
void writeSample(base::TextSink& out, const SampleName& name, SampleValue value);

}  // namespace metrics
