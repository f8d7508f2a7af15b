// A test plug-in whose get_plugin returns no record.
#include "plugin.h"

extern "C" const plugin_record *get_plugin(void) { return nullptr; }
