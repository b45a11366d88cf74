#pragma once

// An append-only byte output: a response body or an in-memory buffer. Writers hand it bytes and
// never learn whether they reached their destination; a sink that cannot deliver drops them.

#include <string>
#include <string_view>

namespace base {

class TextSink {
 public:
  virtual ~TextSink() = default;
  // Appends bytes. Never fails from the caller's point of view.
  virtual void write(std::string_view bytes) = 0;
};

// A sink that keeps everything in a string; the owner reads text().
class StringSink final : public TextSink {
 public:
  void write(std::string_view bytes) override { text_.append(bytes); }
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace base
