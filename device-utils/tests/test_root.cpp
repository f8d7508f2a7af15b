/*
 * Gives the tests of the binary one staged root for the whole process and a way to delete files
 * under it, where a missing file is no error because the result of unlink is ignored.
 */
#include "test_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

HARNESS_PROCESS_ROOT();

const harness::StagedRoot &test_root() { return harness::process_root(); }

void remove_fixed(const std::string &fixed) { ::unlink((test_root() / fixed).c_str()); }
