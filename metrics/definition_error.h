#pragma once
// The one exception type of a refused metric definition: an invalid or duplicate name, a quantile
// outside [0, 1], or a counter name already taken by another kind. Its what() is the whole
// message, beginning "BUG: ". These are programming errors in the service's own definitions;
// the entry point turns one into that message on standard error and exit status 2.

#include <stdexcept>

namespace metrics {

class DefinitionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace metrics
