// A test shared object without get_plugin.
#include "platform/export.h"

extern "C" DEVICE_EXPORT int not_a_plugin(void) { return 1; }
