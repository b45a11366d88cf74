#include "base/allocator_hooks.h"

namespace base {
namespace {

constinit const AllocatorHooks none;
// Written only before other threads run (see installAllocatorHooks), so a plain pointer.
constinit const AllocatorHooks* installed = &none;

}  // namespace

void installAllocatorHooks(const AllocatorHooks& hooks) {
  installed = &hooks;
}

const AllocatorHooks& allocatorHooks() {
  return *installed;
}

}  // namespace base
