#include "base/errno_text.h"

#include <string.h>

namespace base {

// strerrordesc_np returns the text from a constant table, so no buffer is shared between threads.
std::string errnoDescription(int err) {
  const char* text = ::strerrordesc_np(err);
  if (text == nullptr) return "Unknown error " + std::to_string(err);
  return text;
}

std::string errnoText(int err) {
  const char* text = ::strerrordesc_np(err);
  if (text == nullptr) return "errno " + std::to_string(err);
  std::string s(text);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace base
