// Loading, ordering, calling and unloading the configuration plug-ins.
#pragma once

#include "list_node.h"
#include "plugin.h"

struct cfg_ctx;

namespace tessera {

struct options;

// One loaded plug-in.
struct plugin_node {
  list_node link;
  void *handle;
  const plugin_record *record;
};

// Where plug-ins come from.
constexpr const char *kSystemPluginDir = "/sbin/plugins";
constexpr const char *kUserPluginDir = "/etc/persistent/plugins";
constexpr const char *kStartupList = "/etc/startup.list";
constexpr const char *kUdhcpcServices = "/etc/udhcpc_services";

// The directory is a fixed device path; every regular file in it is tried.
// User plug-ins must also be regular files (not symbolic links) owned by root
// and not writable by group or others; others are passed over with a line on
// standard error. Returns the number of plug-ins added to the list.
int load_plugins(const char *dir, list_node *list, bool user);
void sort_plugins(list_node *list);
void init_plugins(list_node *list, plugin_context *ctx, const options &opts);
int remove_disabled_plugins(list_node *list, cfg_ctx *store);
void start_plugins(list_node *list, plugin_context *ctx, const options &opts);
int write_startup_list(list_node *list);
int write_udhcpc_services(list_node *list);
void unload_plugins(list_node *list);
// Reads the file through in 4096-byte pieces, sleeping before each read.
void prefetch_file_slowly(const char *path, int milliseconds);

// What the plug-in run needs from the rest of the program.
struct plugin_run_hooks {
  // Installs the device certificate; the result is only logged.
  int (*install_certificate)(void *arg);
  // Rewrites the running configuration of the run's type.
  int (*save_running)(void *arg, cfg_ctx *store);
  // Nothing can be started: try the next configuration type. Called after
  // the plug-ins were unloaded; does not return when the program is replaced.
  int (*fallback)(void *arg);
  void *arg;
};

// The whole plug-in run of -e and -c: 0, or the result of the fallback.
int run_plugins(const options &opts, cfg_ctx *store, const plugin_run_hooks &hooks);

}  // namespace tessera
