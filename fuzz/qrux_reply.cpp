// The server's reply file (header blocks and body): any bytes give a reply,
// a rejection or nothing, never a fault; the lists stay well formed.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "agent.h"
#include "helm_fuzz_root.h"
#include "jobs.h"
#include "jotter.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    set_level(-1);
    return true;
  }();
  (void)once;
  fuzz_write("/tmp/reply", data, size);
  agent_context ctx;
  struct timeval now{};
  agent_context_init(&ctx, &now);
  parse_heartbeat_reply(&ctx, "/tmp/reply");
  jobs_clear(&ctx);
  alarms_clear(&ctx);
  stats_clear(&ctx);
  return 0;
}
