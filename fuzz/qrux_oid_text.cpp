// An OID text of the server: expanded into its fixed buffer and resolved as
// a requested statistic, never beyond the buffer.
#include <stdint.h>

#include <string>

#include "agent.h"
#include "helm_fuzz_root.h"
#include "jotter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    set_level(-1);
    return true;
  }();
  (void)once;
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();  // up to the first zero byte, as the reply's attribute
  char out[SNMP_OID_TEXT_SIZE];
  expand_oid_macros(text.c_str(), out);
  agent_context ctx;
  struct timeval now{};
  agent_context_init(&ctx, &now);
  stat_entry *e = stat_alloc();
  e->id = qrux_strdup("1");
  e->oid = qrux_strdup(text.c_str());
  list_add_tail(&e->link, &ctx.stats);
  resolve_requested_stats(&ctx);
  stats_clear(&ctx);
  return 0;
}
