// The state record at start, and the text helpers every concern uses.
#include <cstdlib>
#include <cstring>

#include "agent.h"

void agent_context_init(agent_context *ctx, const struct timeval *now) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->next_heartbeat = *now;
  ctx->last_heartbeat = *now;
  ctx->heartbeat_interval = 15;
  // Zero is a valid descriptor, so the memset alone would make these look open to the checks for
  // >= 0.
  ctx->dump_fd = -1;
  ctx->reply_fd = -1;
  ctx->alarm_fd = -1;
  ctx->multicast_fd = -1;
  list_init(&ctx->stats);
  list_init(&ctx->jobs);
  list_init(&ctx->alarms);
}

char *qrux_strdup(const char *s) { return s != nullptr ? strdup(s) : nullptr; }

void qrux_set_string(char **slot, const char *value) {
  // Copying before freeing lets value point into the old string. A null value clears the slot.
  char *copy = qrux_strdup(value);
  std::free(*slot);
  *slot = copy;
}

