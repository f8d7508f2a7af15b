// The radio plug-in's record and callbacks.
#include <new>

#include "jotter.h"
#include "paramdb.h"
#include "platform/paths.h"
#include "plugin.h"
#include "radio.h"

namespace {

int radio_init(plugin_context *) { return 0; }

// Writes /etc/sysinit/radio.conf, then the driver files. -1 when the script
// cannot be written; no driver file is written then.
int radio_run(plugin_context *ctx) {
  if (ctx == nullptr || ctx->cfg == nullptr) return -1;
  try {
    // The text is built first, so a failure leaves no half-written script.
    const std::string script = radio::script_text(ctx->cfg);
    FILE *f = cfg_fopen(platform::path("/etc/sysinit/radio.conf").c_str(), "w");
    if (f == nullptr) return -1;
    fputs(script.c_str(), f);
    cfg_fclose(f, 0500);
    radio::write_driver_files(ctx->cfg);
  } catch (const std::bad_alloc &) {
    log_message(1, "[radio] out of memory\n");
    return -1;
  } catch (...) {
    return -1;
  }
  return 0;
}

const plugin_record radio_record = {
    "radio",
    "The physical radio(wireless) devices configuration plugin",
    20,
    PLUGIN_FLAG_INIT_MODE,
    radio_init,
    radio_run,
};

}  // namespace

extern "C" const plugin_record *get_plugin(void) { return &radio_record; }
