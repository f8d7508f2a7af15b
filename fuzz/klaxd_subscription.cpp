// Subscription datagrams as the alert daemon receives them: a run of frames
// (each given as a 16-bit length and that many bytes) into one alert list.
// Whatever arrives, the list stays well formed: every alert has a way out,
// management alerts carry exactly the agent's source, and their texts are
// terminated and no longer than the record's fields.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "helm_fuzz_root.h"
#include "helm_msgsock.h"
#include "jotter.h"
#include "klaxd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    set_level(-1);
    fuzz_write("/tmp/.fuzz-root", "", 0);  // makes the root before any path is resolved
    return true;
  }();
  (void)quiet;
  alert_context ctx;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t n = static_cast<size_t>(data[pos]) | (static_cast<size_t>(data[pos + 1]) << 8);
    pos += 2;
    if (n > size - pos) n = size - pos;
    // A heap copy of exactly the datagram: a read past it is caught.
    std::vector<uint8_t> dgram(data + pos, data + pos + n);
    pos += n;
    uint32_t length = 0;
    void *payload = socket_input_extract(dgram.empty() ? nullptr : dgram.data(), dgram.size(), &length);
    if (payload != nullptr) parse_subscription(&ctx, payload, length);
  }
  for (list_node *n = ctx.alerts.next; n != &ctx.alerts; n = n->next) {
    const alert_record *a = list_entry(n, alert_record, link);
    if (a->sources != SOURCE_AGENT) abort();
    if (a->name != nullptr && strlen(a->name) > 31) abort();
    if (a->name == nullptr && a->oid == nullptr) abort();
    if (a->kind < 0 || a->kind >= KIND_COUNT || a->kind == KIND_HELLO || a->kind == KIND_BYEBYE ||
        a->kind == KIND_RESET)
      abort();
  }
  free_alerts(&ctx);
  free_triggers(&ctx);
  return 0;
}
