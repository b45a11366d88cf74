#include "own_base.h"

// The unused parameter is deliberate: the tree's -Wextra -Werror must not reach this target.
int ownBaseAnswer(int unused) {
  return 42;
}
