// The interface between the configuration manager and its configuration
// plug-ins.
//
// A plug-in is a shared object that turns one part of the configuration into
// a start script (/etc/sysinit/<name>.conf) and the files of the service it
// serves. It exports exactly one function, get_plugin (symbol version
// K731_1_0, see plugin.map), which returns its static record. The host reads
// the record and calls init and run with a context that is valid during the
// call only.
//
// This is a C interface: callbacks must not let a C++ exception escape.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cfg_ctx;  // the configuration store (paramdb.h)

// Flag bits of plugin_record.flags.
#define PLUGIN_FLAG_ALWAYS_ENABLED 0x1u  // never dropped by its "<name>.status" key
#define PLUGIN_FLAG_UDHCPC_SERVICE 0x2u  // named in /etc/udhcpc_services
#define PLUGIN_FLAG_INIT_MODE      0x4u  // also called in init mode (-i)

// Owned by the host, valid during a callback. Plug-ins read the configuration
// through cfg (they may count accesses on it) and do not change it.
typedef struct plugin_context {
  struct cfg_ctx *cfg;
} plugin_context;

typedef int (*plugin_callback)(plugin_context *ctx);

// One per plug-in, static, owned by the plug-in; the host only reads it.
typedef struct plugin_record {
  const char *name;         // line in /etc/startup.list, "<name>.status" key, script name
  const char *description;  // one line; not used by the host
  uint32_t priority;        // order of init and run calls, lower first
  uint32_t flags;           // PLUGIN_FLAG_* bits
  plugin_callback init;     // init pass; 0 means success; may be null
  plugin_callback run;      // run pass; 0 means success; may be null
} plugin_record;

// The one symbol a plug-in exports. Returns null when the plug-in declines
// to be loaded.
#define PLUGIN_EXPORT __attribute__((visibility("default")))
PLUGIN_EXPORT const plugin_record *get_plugin(void);

#ifdef __cplusplus
}
#endif
