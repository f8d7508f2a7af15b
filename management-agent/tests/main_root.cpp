#include "harness/harness.h"

HARNESS_PROCESS_ROOT();
