// The agent's SNMP set-up and release around the shared SNMP helper.
#include <unistd.h>

#include <cstdlib>

#include "agent.h"
#include "jotter.h"
#include "platform/paths.h"

int snmp_stats_init(agent_context *ctx) {
  unlink(platform::path(QRUX_OPTIONAL_FILE).c_str());
  ctx->snmp_log = snmp_log_bridge_register();
  snmp_set_output_options();
  snmp_library_init("qrux-agent");
  // The template: the library's defaults, the local agent, SNMPv1 and the
  // read community as read at start.
  netsnmp_session *t = snmp_session_template_new(ctx->community != nullptr ? ctx->community : "");
  if (t == nullptr) return -1;
  netsnmp_session *test = snmp_open(t);
  if (test == nullptr) {
    log_message(4, "cannot connect to snmp server.\n");
    ctx->snmp_enabled = 0;
    snmp_session_template_free(t);
    return -1;
  }
  resolve_requested_stats(ctx);
  ctx->snmp_template = t;
  snmp_close(test);
  return 0;
}

void snmp_stats_shutdown(agent_context *ctx) {
  unlink(platform::path(QRUX_OPTIONAL_FILE).c_str());
  snmp_log_bridge_unregister(ctx->snmp_log);
  ctx->snmp_log = nullptr;
  snmp_session_template_free(ctx->snmp_template);
  ctx->snmp_template = nullptr;
  snmp_shutdown("qrux-agent");
  stats_clear(ctx);
  std::free(ctx->community);
  ctx->community = nullptr;
}
