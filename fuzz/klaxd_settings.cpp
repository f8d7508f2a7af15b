// The daemon's settings file and the product description through read_config
// and read_product_file: the bytes before the first NUL are the settings,
// the rest the product description. Static alerts carry only the e-mail and
// trap sources of the enabled events, and the enterprise number stays an
// OID's digits and dots.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "helm_fuzz_root.h"
#include "jotter.h"
#include "klaxd.h"
#include "paramdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    set_level(-1);
    cfg_log_level(-1);
    fuzz_write("/tmp/.fuzz-root", "", 0);  // makes the root before any path is resolved
    return true;
  }();
  (void)quiet;
  std::string all(reinterpret_cast<const char *>(data), size);
  size_t cut = all.find('\0');
  std::string settings = all.substr(0, cut);
  std::string product = cut == std::string::npos ? std::string() : all.substr(cut + 1);
  // A settings text the store refuses ends the daemon: not a case here.
  cfg_ctx *probe = cfg_create();
  int entries = cfg_read(probe, settings.data(), settings.size());
  cfg_destroy(probe);
  if (entries <= 0) return 0;
  fuzz_write("/etc/klaxd.conf", settings.data(), settings.size());
  fuzz_write("/etc/product", product.data(), product.size());
  alert_context ctx;
  read_config(&ctx, nullptr);
  read_product_file(&ctx);
  if (!valid_enterprise(ctx.enterprise)) abort();
  for (list_node *n = ctx.alerts.next; n != &ctx.alerts; n = n->next) {
    const alert_record *a = list_entry(n, alert_record, link);
    if (a->sources == 0 || (a->sources & ~(SOURCE_MAIL | SOURCE_TRAP)) != 0) abort();
    if ((a->sources & SOURCE_MAIL) && ctx.mail_mask == 0) abort();
    if ((a->sources & SOURCE_TRAP) && ctx.trap_mask == 0) abort();
  }
  free_alerts(&ctx);
  free_settings(&ctx);
  free(ctx.product_id);
  return 0;
}
