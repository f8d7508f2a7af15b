// Values of alerts that name an OID: SNMPv1 GET requests to the device's own
// agent on 127.0.0.1 with the read community, one session per read.
#include "alert.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "jotter.h"
#include "snmp_helper.h"

namespace {

// Builds a session template once and opens a new session from it for every GET, closing it before
// returning. connect_snmp_server has to succeed first, since snmp_get_text fails without the
// template. The log handler and the library flag are shared by the whole process, while the
// template belongs to the context; release_snmp undoes all three.
constexpr const char *kApplication = "klaxd";
char kPeer[] = "127.0.0.1";

netsnmp_log_handler *g_log_handler = nullptr;
bool g_library_up = false;

// An empty community still needs a text the session can point at.
char kNoCommunity[] = "";

}  // namespace

int connect_snmp_server(struct alert_context *ctx) {
  auto *tmpl = static_cast<netsnmp_session *>(std::calloc(1, sizeof(netsnmp_session)));
  if (tmpl == nullptr) return -1;
  if (g_log_handler == nullptr) g_log_handler = snmp_log_bridge_register();
  snmp_set_output_options();
  snmp_library_init(kApplication);
  g_library_up = true;
  snmp_sess_init(tmpl);
  tmpl->peername = kPeer;
  tmpl->version = SNMP_VERSION_1;
  char *community = ctx->read_community != nullptr ? ctx->read_community : kNoCommunity;
  // The template points at the context's text and does not copy it, so it must be released before
  // free_settings frees the community.
  tmpl->community = reinterpret_cast<u_char *>(community);
  tmpl->community_len = std::strlen(community);
  // Opening sends no request for SNMPv1, so this proves that a session can be created, not that
  // the agent answers.
  netsnmp_session *trial = snmp_open(tmpl);
  if (trial == nullptr) {
    log_message(4, "Could not connect to SNMP server\n");
    std::free(tmpl);
    return -1;
  }
  snmp_close(trial);
  ctx->snmp_template = tmpl;
  return 0;
}

int snmp_get_text(struct alert_context *ctx, const char *oid_text, char *buffer, size_t size) {
  if (ctx->snmp_template == nullptr || oid_text == nullptr || buffer == nullptr || size == 0) return -1;
  netsnmp_session *session = snmp_open(ctx->snmp_template);
  if (session == nullptr) return -1;
  oid name[MAX_OID_LEN];
  // Goes in as the capacity of name and comes back from read_objid as the number of parts in the
  // OID.
  size_t length = MAX_OID_LEN;
  if (read_objid(oid_text, name, &length) == 0) {
    snmp_close(session);
    return -1;
  }
  netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GET);
  if (pdu == nullptr) {
    snmp_close(session);
    return -1;
  }
  snmp_add_null_var(pdu, name, length);
  netsnmp_pdu *response = nullptr;
  // The library takes over the request here, so only the response and the session are released
  // below.
  int status = snmp_synch_response(session, pdu, &response);
  int result = -1;
  if (status == STAT_TIMEOUT) {
    log_message(4, "Timeout: No Response from %s.\n", session->peername);
  } else if (status != STAT_SUCCESS || response == nullptr) {
    log_message(4, "Error accessing %s.\n", session->peername);
  } else if (response->errstat != SNMP_ERR_NOERROR || response->variables == nullptr) {
    log_message(1, "Failed to get '%s' OID\n", oid_text);
    log_message(1, "Reason: %s\n", snmp_errstring(response->errstat));
  } else {
    const netsnmp_variable_list *v = response->variables;
    if (snprint_value(buffer, size, v->name, v->name_length, v) < 0) buffer[0] = '\0';
    buffer[size - 1] = '\0';
    result = 0;
  }
  if (response != nullptr) snmp_free_pdu(response);
  snmp_close(session);
  return result;
}

// val_cur changes only on success; a failed read or an overflowing number keeps the previous
// value.
int read_snmp_value(struct alert_context *ctx, struct alert_record *alert) {
  char text[64];
  if (snmp_get_text(ctx, alert->oid, text, sizeof text) != 0) return -1;
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  if (errno != 0) return -1;
  alert->val_cur = v;
  return 0;
}

// Each part is tested or may be null, so this also works after a failed or omitted connect.
void release_snmp(struct alert_context *ctx) {
  if (g_log_handler != nullptr) {
    snmp_log_bridge_unregister(g_log_handler);
    g_log_handler = nullptr;
  }
  std::free(ctx->snmp_template);
  ctx->snmp_template = nullptr;
  if (g_library_up) snmp_shutdown(kApplication);
  g_library_up = false;
}
