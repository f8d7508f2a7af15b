/*
 * Opens plug-in libraries from a system and a user directory, orders them by priority, calls them
 * with the configuration store and closes them again. run_plugins drives the sequence: load, sort
 * and init per directory, join both lists, drop disabled plug-ins, then run the rest. A list node
 * owns its library handle, and its record comes from that library, so the record must not be used
 * after dlclose. The module name is set before a callback so that a crash can be tied to a
 * plug-in.
 */
#include "plugin_host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "crash.h"
#include "jotter.h"
#include "options.h"
#include "paramdb.h"
#include "platform/paths.h"

namespace tessera {

namespace {

// Valid only for a linked element. The list head is a bare list_node with no plugin_node around
// it, which is why the loops stop when they reach it.
plugin_node *node_of(list_node *n) { return list_entry(n, plugin_node, link); }

const char *name_of(const plugin_record *r) { return r && r->name ? r->name : "(null)"; }

void sleep_ms(int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep stores the unslept time back into ts, so a signal only interrupts the wait and the
  // rest is slept afterwards.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// A user plug-in runs as root at every boot: only a regular file (not a
// symbolic link) owned by root and writable by nobody else is loaded.
bool trusted_user_plugin(const char *path) {
  struct stat st;
  // lstat looks at the link itself. load_plugins uses stat, which follows links, so a symbolic
  // link to a regular file passes there and is stopped here.
  if (lstat(path, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fprintf(stderr, "%s is not a regular file owned by root and writable only by it, skipping\n",
            path);
    return false;
  }
  return true;
}

// Calls a plug-in's callback; nothing thrown may leave it.
int call_callback(plugin_callback cb, plugin_context *ctx) {
  try {
    return cb(ctx);
  } catch (...) {
    return -1;
  }
}

// Makes one pass in list order, over init or run callbacks. A missing callback is skipped without
// a message, and in init mode so is a plug-in without the init-mode flag. A non-zero result is
// only logged: later plug-ins are still called.
void call_pass(list_node *list, plugin_context *ctx, const options &opts, bool run) {
  for (list_node *n = list->next; n != list; n = n->next) {
    const plugin_record *r = node_of(n)->record;
    if (!r) continue;
    plugin_callback cb = run ? r->run : r->init;
    if (!cb) continue;
    if (opts.init_mode && !(r->flags & PLUGIN_FLAG_INIT_MODE)) continue;
    set_module_name(r->name);
    const char *what = run ? "run" : "init";
    log_message(4, "Plugin '%s' %s...\n", name_of(r), what);
    int rc = call_callback(cb, ctx);
    if (rc != 0) {
      log_message(4, "Plugin '%s' %s failed.\n", name_of(r), what);
    } else {
      log_message(4, "Plugin '%s' %s succeed.\n", name_of(r), what);
    }
  }
}

}  // namespace

// The data is thrown away; reading just brings the file into the page cache before dlopen needs
// it. The sleep also precedes the final read that finds the end: 10000 bytes take three reads with
// data and one without, so at 250 ms about one second.
void prefetch_file_slowly(const char *path, int milliseconds) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    sleep_ms(milliseconds);
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fd);
}

int load_plugins(const char *dir, list_node *list, bool user) {
  log_message(4, "Loading plugins from '%s'\n", dir);
  std::string base = platform::path(dir);
  DIR *d = opendir(base.c_str());
  // A directory that cannot be opened counts as one without plug-ins.
  if (!d) return 0;
  int count = 0;
  while (struct dirent *e = readdir(d)) {
    std::string path = base + "/" + e->d_name;
    struct stat st;
    // This also drops "." and "..", which are directories.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (user) {
      if (!trusted_user_plugin(path.c_str())) continue;
      prefetch_file_slowly(path.c_str(), 250);
    }
    void *handle = dlopen(path.c_str(), RTLD_LAZY);
    if (!handle) {
      const char *err = dlerror();
      fprintf(stderr, "%s dlopen() failed: %s\n", path.c_str(), err ? err : "");
      continue;
    }
    // Clears any older error, so that the text fetched after a failed dlsym belongs to that call.
    dlerror();
    void *sym = dlsym(handle, "get_plugin");
    if (!sym) {
      const char *err = dlerror();
      fprintf(stderr, "%s dlsym() failed: %s\n", path.c_str(), err ? err : "");
      dlclose(handle);
      continue;
    }
    using get_plugin_fn = const plugin_record *(*)();
    const plugin_record *record = nullptr;
    try {
      record = reinterpret_cast<get_plugin_fn>(sym)();
    } catch (...) {
      record = nullptr;
    }
    // From here on each failure must close the handle, because only a node added to the list
    // passes it on to unload_plugins.
    if (!record) {
      dlclose(handle);
      continue;
    }
    auto *node = static_cast<plugin_node *>(calloc(1, sizeof(plugin_node)));
    if (!node) {
      dlclose(handle);
      continue;
    }
    node->handle = handle;
    node->record = record;
    list_add(&node->link, list);
    log_message(4, "Plugin '%s' loaded\n", path.c_str());
    ++count;
  }
  closedir(d);
  return count;
}

// Puts the lowest priority first by swapping handle and record between nodes; the links stay as
// they are. The two fields must move together, or a node would close another plug-in's library.
// Equal priorities may change places: A(2), B(2), C(1) becomes C, B, A, since C is exchanged with
// A.
void sort_plugins(list_node *list) {
  log_message(4, "Sorting plugins\n");
  for (list_node *a = list->next; a != list; a = a->next) {
    plugin_node *na = node_of(a);
    if (!na->record) continue;
    for (list_node *b = a->next; b != list; b = b->next) {
      plugin_node *nb = node_of(b);
      if (!nb->record) continue;
      if (nb->record->priority < na->record->priority) {
        void *h = na->handle;
        const plugin_record *r = na->record;
        na->handle = nb->handle;
        na->record = nb->record;
        nb->handle = h;
        nb->record = r;
      }
    }
  }
}

void init_plugins(list_node *list, plugin_context *ctx, const options &opts) {
  log_message(4, "Initializing plugins\n");
  call_pass(list, ctx, opts, false);
}

void start_plugins(list_node *list, plugin_context *ctx, const options &opts) {
  log_message(4, "Runing plugins\n");
  call_pass(list, ctx, opts, true);
}

// A plug-in stays if it is flagged always enabled or its "<name>.status" key reads true. One
// without a name has no key to look up and is dropped unless flagged.
int remove_disabled_plugins(list_node *list, cfg_ctx *store) {
  log_message(4, "Removing disabled plugins\n");
  int dropped = 0;
  list_node *n = list->next;
  while (n != list) {
    // Taken first because the node may be freed below.
    list_node *next = n->next;
    plugin_node *node = node_of(n);
    const plugin_record *r = node->record;
    if (r && !(r->flags & PLUGIN_FLAG_ALWAYS_ENABLED) &&
        (!r->name || !cfg_get_bool_value(store, 0, "%s.status", r->name))) {
      set_module_name(r->name);
      // Must come before dlclose, as the name is reached through the library's record.
      log_message(4, "Plugin '%s' is disabled. Removed...\n", name_of(r));
      dlclose(node->handle);
      list_del(n);
      free(node);
      ++dropped;
    }
    n = next;
  }
  return dropped;
}

// Returns the number of names written, or -1 if the file cannot be opened. run_plugins treats 0
// like -1, since nothing would be started.
int write_startup_list(list_node *list) {
  log_message(4, "Creating startup '%s'\n", kStartupList);
  std::string path = platform::path(kStartupList);
  FILE *f = cfg_fopen(path.c_str(), "w");
  if (!f) {
    log_message(1, "Can not create startup '%s'\n", kStartupList);
    return -1;
  }
  int count = 0;
  for (list_node *n = list->next; n != list; n = n->next) {
    const plugin_record *r = node_of(n)->record;
    if (!r || !r->name) continue;
    fprintf(f, "%s\n", r->name);
    ++count;
  }
  cfg_fclose(f, 0644);
  return count;
}

// Lists only plug-ins with the udhcpc flag. An empty file is a normal result here, and run_plugins
// ignores the return value.
int write_udhcpc_services(list_node *list) {
  log_message(4, "Creating startup '%s'\n", kUdhcpcServices);
  std::string path = platform::path(kUdhcpcServices);
  FILE *f = fopen(path.c_str(), "w");
  if (!f) {
    log_message(1, "Can not create startup '%s'\n", kUdhcpcServices);
    return -1;
  }
  int count = 0;
  for (list_node *n = list->next; n != list; n = n->next) {
    const plugin_record *r = node_of(n)->record;
    if (!r || !r->name || !(r->flags & PLUGIN_FLAG_UDHCPC_SERVICE)) continue;
    fprintf(f, "%s\n", r->name);
    ++count;
  }
  fclose(f);
  return count;
}

void unload_plugins(list_node *list) {
  log_message(4, "Unloading plugins\n");
  while (!list_empty(list)) {
    list_node *n = list->next;
    plugin_node *node = node_of(n);
    // Unlinked before the free, because the link lies inside the node.
    list_del(n);
    if (node->handle) dlclose(node->handle);
    free(node);
  }
}

int run_plugins(const options &opts, cfg_ctx *store, const plugin_run_hooks &hooks) {
  cfg_reset_access_counters(store);
  if (hooks.install_certificate) hooks.install_certificate(hooks.arg);

  plugin_context ctx{store};
  list_node system_list;
  list_node user_list;
  list_init(&system_list);
  list_init(&user_list);

  int n = load_plugins(kSystemPluginDir, &system_list, false);
  log_message(4, "Got %d system's plugin(s)\n", n);
  if (n > 0) {
    sort_plugins(&system_list);
    init_plugins(&system_list, &ctx, opts);
  }
  if (!opts.init_mode) {
    n = load_plugins(kUserPluginDir, &user_list, true);
    log_message(4, "Got %d user's plugin(s)\n", n);
    // With no user plug-in, user_list.next would be the list head itself, and joining would tie
    // that bare head into the system list.
    if (n > 0) {
      sort_plugins(&user_list);
      init_plugins(&user_list, &ctx, opts);
      // The user plug-ins go in front, then the joined list is ordered.
      list_node *first = user_list.next;
      list_node *last = user_list.prev;
      // Saved before the first join overwrites it. With U1, U2 and S1, S2 the ring becomes head,
      // U1, U2, S1, S2. If there are no system plug-ins, old_first is the head and the ring still
      // closes.
      list_node *old_first = system_list.next;
      list_join(&system_list, first);
      list_join(last, old_first);
      // The nodes now belong to system_list; the emptied head no longer points at them.
      list_init(&user_list);
      sort_plugins(&system_list);
    }
  }
  log_message(4, "Checking binaries\n");
  // Runs after both init passes, so a disabled plug-in may have had its init called but never gets
  // its run.
  remove_disabled_plugins(&system_list, store);

  if (opts.execute) {
    if (opts.init_mode && list_empty(&system_list)) {
      unload_plugins(&system_list);
      return hooks.fallback ? hooks.fallback(hooks.arg) : -1;
    }
    start_plugins(&system_list, &ctx, opts);
    if (!opts.init_mode) {
      if (hooks.save_running) hooks.save_running(hooks.arg, store);
      // By now the run callbacks have been called and the running configuration hook has been
      // used; an empty or unwritable startup list still leads to the fallback.
      if (write_startup_list(&system_list) <= 0) {
        unload_plugins(&system_list);
        return hooks.fallback ? hooks.fallback(hooks.arg) : -1;
      }
      write_udhcpc_services(&system_list);
    }
  }
  // Also reached without execute, so a run that only checks reports unused keys after the init
  // passes.
  if (!opts.init_mode) cfg_log_unused_keys(store);
  unload_plugins(&system_list);
  return 0;
}

}  // namespace tessera
