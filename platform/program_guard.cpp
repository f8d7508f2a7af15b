// Linked into every program: in the host profile a program refuses to start
// without a staged device root, before main() and before it opens anything.
#include "platform/paths.h"

namespace {
__attribute__((constructor(101))) void guard() { platform::require_root(); }
}  // namespace
