// The supplicant plug-in's record and callbacks.
#include "plugin.h"

#include <new>

#include "jotter.h"
#include "paramdb.h"
#include "platform/paths.h"
#include "supplicant.h"

namespace {

int supplicant_init(plugin_context *) { return 0; }

// Owns the run's device list.
struct device_list {
  list_node head;
  device_list() { list_init(&head); }
  ~device_list() { supplicant::free_devices(&head); }
  device_list(const device_list &) = delete;
  device_list &operator=(const device_list &) = delete;
};

// Collects the devices, writes the profile files, then the start script.
// Every problem is logged and leaves a device or profile out; the run itself
// never fails.
int supplicant_run(plugin_context *ctx) {
  if (ctx == nullptr || ctx->cfg == nullptr) return 0;
  try {
    device_list devices;
    supplicant::collect_devices(ctx->cfg, &devices.head);
    supplicant::write_profiles(ctx->cfg, &devices.head);
    const std::string script = supplicant::script_text(ctx->cfg, &devices.head);
    FILE *f = cfg_fopen(platform::path("/etc/sysinit/wpasupplicant.conf").c_str(), "w");
    if (f != nullptr) {
      fputs(script.c_str(), f);
      cfg_fclose(f, 0500);
    }
  } catch (const std::bad_alloc &) {
    log_message(2, "%s: Out of memory.\n", supplicant::kName);
  } catch (...) {
    log_message(2, "%s: Unexpected failure.\n", supplicant::kName);
  }
  return 0;
}

const plugin_record supplicant_record = {
    supplicant::kName, "The WPA/802.1x supplicant configuration plugin", 190, 0, supplicant_init,
    supplicant_run,
};

}  // namespace

extern "C" const plugin_record *get_plugin(void) { return &supplicant_record; }
