// One datagram from the alert daemon's socket, as the agent reads it (at most
// 1600 bytes): accepted alarms become one line each, anything else is dropped.
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "agent.h"
#include "helm_fuzz_root.h"
#include "jotter.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    set_level(-1);
    fuzz_write("/tmp/seed", "", 0);  // the root, then the agent's directory in it
    mkdir(platform::path("/tmp/qrux").c_str(), 0755);
    return true;
  }();
  (void)once;
  if (size > 1600) size = 1600;
  std::vector<uint8_t> buf(data, data + size);
  agent_context ctx;
  struct timeval now{};
  agent_context_init(&ctx, &now);
  alarm_subscription *a = alarm_alloc();
  a->id = 1;
  a->name = qrux_strdup("link");
  list_add_tail(&a->link, &ctx.alarms);
  handle_alarm_input(&ctx, buf.empty() ? nullptr : buf.data(), buf.size());
  unlink(platform::path(QRUX_ALARMS_FILE).c_str());
  alarms_clear(&ctx);
  return 0;
}
