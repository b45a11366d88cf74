#pragma once

// The system's text for an errno value, without the static buffer of std::strerror or the two
// incompatible forms of strerror_r. Safe from any thread; allocates only the returned string.

#include <string>

namespace base {

// As the system writes it: "No such file or directory"; "Unknown error 4242" for a value the
// system does not know.
[[nodiscard]] std::string errnoDescription(int err);

// The same text with its first letter in lower case, as network errors are reported:
// "address already in use"; "errno 4242" for a value the system does not know.
[[nodiscard]] std::string errnoText(int err);

}  // namespace base
