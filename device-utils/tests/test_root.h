// The staged device root shared by the in-process tests of this binary: a
// process resolves its root once, so every test works in this one and sets up
// the files it needs itself.
#pragma once

#include "harness/harness.h"

#include <string>

const harness::StagedRoot &test_root();

// Removes a fixed path under the root (nothing when it does not exist).
void remove_fixed(const std::string &fixed);
