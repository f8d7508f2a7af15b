// A test plug-in that appends one line per callback to /var/record/plugins.log:
// "<name> <init|run> <value of <name>.marker or -> <command line>".
// Built several times with different names, priorities and flags.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "paramdb.h"
#include "plugin.h"

namespace {

void record(plugin_context *ctx, const char *what) {
  // Kept small (user plug-ins are read through slowly): the staged root is
  // taken from the environment directly.
  const char *root = getenv("DEVICE_ROOT");
  char path[512];
  snprintf(path, sizeof path, "%s/var/record/plugins.log", root ? root : "");
  FILE *f = fopen(path, "a");
  if (!f) return;
  const char *marker = ctx && ctx->cfg ? cfg_get(ctx->cfg, "%s.marker", PLUGIN_NAME) : nullptr;
  fprintf(f, "%s %s %s", PLUGIN_NAME, what, marker ? marker : "-");
  int fd = open("/proc/self/cmdline", O_RDONLY);
  if (fd >= 0) {
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\0') buf[i] = ' ';
    }
    if (n > 0) fprintf(f, " %.*s", static_cast<int>(n - 1), buf);
  }
  fputc('\n', f);
  fclose(f);
}

int on_init(plugin_context *ctx) {
  record(ctx, "init");
  return PLUGIN_INIT_RESULT;
}

int on_run(plugin_context *ctx) {
  record(ctx, "run");
  return 0;
}

const plugin_record kRecord = {PLUGIN_NAME, "records its calls", PLUGIN_PRIORITY, PLUGIN_FLAGS,
                               on_init, on_run};

}  // namespace

extern "C" const plugin_record *get_plugin(void) { return &kRecord; }
