// The management agent's half of the alert list: subscription records on
// /tmp/.tavo_listen_alarm (the cycle "hello", the requested alarms,
// "byebye"; "reset" and "reboot"), and the alarm records sent back to
// /tmp/.tavo_send_alarm.
#include "klaxd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alarm_records.h"
#include "helm_msgsock.h"
#include "jotter.h"
#include "snmp_helper.h"

namespace {

// Keeps the alert list in step with the records the management agent sends. Each payload is
// decoded into an alert and passed to add_or_update_alert, which the settings code also uses for
// static alerts. A hello marks the agent's alerts, each alert sent again loses its mark, and
// byebye sweeps those still marked, so the agent renews its set by resending it. Source bits tell
// who wants an alert, and one that others want survives the agent's removal. In the other
// direction, triggers are encoded and written to the send socket.
constexpr size_t kReadSize = 1000;

// Passing null for "%s" is undefined, and name and OID may each be absent.
const char *or_null(const char *text) { return text != nullptr ? text : "(null)"; }

// The management alert is dropped: unlinked and freed; a reboot alert takes
// its file with it.
void drop_management_alert(alert_record *a) {
  // Unlinking comes before the release, or the neighbours would keep pointers into freed memory.
  list_del(&a->link);
  if (a->kind == KIND_REBOOT) remove_reboot_file();
  alert_release(a);
}

// More than a test: a given OID is replaced by its macro-expanded form, which later reads use. An
// alert with only a name passes if kind_from_name knows the name; one with an OID is judged by the
// OID alone.
bool sane(alert_record *a) {
  if (a->name == nullptr && a->oid == nullptr) return false;
  if (a->oid == nullptr) return kind_from_name(a->name) != KIND_OID;
  char expanded[SNMP_OID_TEXT_SIZE];
  if (expand_oid_macros(a->oid, expanded) != 0) return false;
  if (alert_set_text(&a->oid, expanded) != 0 || a->oid == nullptr) return false;
  // The device has no MIB files, so an OID is numeric: anything else would
  // only reach the SNMP library's name parser, which reads past the end of
  // some texts.
  if (std::strspn(a->oid, "0123456789.") != std::strlen(a->oid)) return false;
  oid name[MAX_OID_LEN];
  size_t length = MAX_OID_LEN;
  // Only the success counts here; the parsed numbers are dropped and snmp_get_text parses the text
  // again for each read.
  return read_objid(a->oid, name, &length) != 0;
}

void sweep(alert_context *ctx) {
  list_node *n = ctx->alerts.next;
  while (n != &ctx->alerts) {
    // Taken before the alert may be freed, since its link is then gone.
    list_node *next = n->next;
    alert_record *a = list_entry(n, alert_record, link);
    if (a->flags & FLAG_SWEEP) {
      log_message(4, "Removing QRUX alarm: id=%i, id_extern=%i, name=%s, threshold=%lli, op=%i\n", a->kind,
                  a->id_extern, or_null(a->name), static_cast<long long>(a->threshold), a->op);
      // Equality means that nobody but the agent wants the alert. With SOURCE_AGENT and
      // SOURCE_MAIL both set, only the agent's bit and the mark are cleared and the alert stays
      // for mail.
      if (a->sources == SOURCE_AGENT) {
        drop_management_alert(a);
      } else {
        a->sources &= ~SOURCE_AGENT;
        a->flags &= ~FLAG_SWEEP;
      }
    }
    n = next;
  }
}

}  // namespace

int open_listen_socket(void) { return socket_input_init(LISTEN_SOCKET); }

void drain_listen_socket(struct alert_context *ctx) {
  unsigned char buffer[kReadSize];
  for (;;) {
    // Reads until nothing more arrives, so one call handles all waiting records; a corrupted one
    // is skipped without stopping the rest.
    int n = socket_input_read_single(ctx->listen_fd, buffer, sizeof buffer);
    if (n < 1) break;
    uint32_t length = 0;
    void *payload = socket_input_extract(buffer, static_cast<size_t>(n), &length);
    if (payload == nullptr) {
      log_message(2, "Corrupted input from socket!!!\n");
      continue;
    }
    parse_subscription(ctx, payload, length);
  }
}

int poll_listen_socket(struct alert_context *ctx) { return wait_listen_socket(ctx); }

void parse_subscription(struct alert_context *ctx, const void *payload, uint32_t length) {
  if (ctx == nullptr || payload == nullptr || length == 0) {
    log_message(2, "Parsing socket input: incorrect parameters\n");
    return;
  }
  subscription_record record;
  // The length is compared first, so the decoder sees only payloads of exactly the record size.
  if (length != SUBSCRIPTION_RECORD_SIZE ||
      subscription_record_decode(static_cast<const uint8_t *>(payload), length, &record) != 0) {
    log_message(1, "Incorrect socket input: message body length differs from expected length\n");
    return;
  }
  alert_record *a = alert_create();
  if (a == nullptr || subscription_to_alert(&record, a) != 0) {
    alert_release(a);
    log_message(1, "Memory allocation for new alert failed\n");
    return;
  }
  // A nonzero result means the list did not take the alert, so it must be released here. After 0
  // it may already be freed and must not be touched.
  if (add_or_update_alert(ctx, a, SOURCE_AGENT) != 0) {
    log_message(4, "Failed to include alert to alert list\n");
    alert_release(a);
  }
}

// The texts are read up to their first NUL and never beyond 31 and 127
// characters, as the sender writes them.
int subscription_to_alert(const struct subscription_record *record, struct alert_record *alert) {
  if (record == nullptr || alert == nullptr) return -1;
  alert->id_extern = record->id;
  // strnlen bounds the read, as a completely filled field has no NUL to stop at.
  std::string name(record->name, strnlen(record->name, ALARM_NAME_FIELD - 1));
  std::string oid(record->oid, strnlen(record->oid, ALARM_OID_FIELD - 1));
  // An empty field leaves the pointer null, which is how sane recognises a text that was not
  // given.
  if (!name.empty() && alert_set_text(&alert->name, name.c_str()) != 0) return -1;
  if (!oid.empty() && alert_set_text(&alert->oid, oid.c_str()) != 0) return -1;
  alert->threshold = record->threshold;
  alert->op = record->op;
  return 0;
}

// Returning 0 means the alert has been consumed: linked into the list, merged into an existing
// one, or released as a command. On -1 the caller still owns it.
int add_or_update_alert(struct alert_context *ctx, struct alert_record *alert, int sources) {
  alert->sources = sources;
  // Only the agent's records need these checks; static alerts are built from the event table with
  // their kind and op already set.
  if (sources == SOURCE_AGENT) {
    if (!sane(alert)) {
      log_message(4, "Failed alert sane checking, skipping ...(id=%i, name=%s, oid=%s)\n", alert->kind,
                  or_null(alert->name), or_null(alert->oid));
      return -1;
    }
    // A record with only an OID keeps the kind it was created with.
    if (alert->name != nullptr) alert->kind = kind_from_name(alert->name);
    // For these kinds the agent's own threshold and op are overruled; a frequency change keeps its
    // threshold and only has its op fixed.
    if (alert->kind == KIND_ETHERSTATUS || alert->kind == KIND_RADIOSTATUS) {
      alert->threshold = 0;
      alert->op = OP_EQUALS;
    } else if (alert->kind == KIND_FREQCHANGE) {
      alert->op = OP_CHANGED;
    }
  }
  switch (alert->kind) {
    case KIND_HELLO:
      log_message(4, "Alarm subscription (qrux): HELLO\n");
      ctx->subscribed = 1;
      for (list_node *n = ctx->alerts.next; n != &ctx->alerts; n = n->next) {
        alert_record *a = list_entry(n, alert_record, link);
        // The bit test also marks alerts shared with mail or traps; purely static ones stay
        // unmarked.
        if (a->sources & SOURCE_AGENT) a->flags |= FLAG_SWEEP;
      }
      alert_release(alert);
      return 0;
    case KIND_BYEBYE:
      log_message(4, "Alarm subscription (qrux): BYEBYE\n");
      // Takes only alerts marked by a hello and not sent again since.
      sweep(ctx);
      alert_release(alert);
      return 0;
    case KIND_RESET: {
      log_message(4, "Alarm subscription (qrux): RESET\n");
      ctx->subscribed = 1;
      alert_release(alert);
      list_node *n = ctx->alerts.next;
      while (n != &ctx->alerts) {
        list_node *next = n->next;
        alert_record *a = list_entry(n, alert_record, link);
        // Unlike byebye, this ignores the marks and removes the agent's share of every alert at
        // once.
        if (a->sources == SOURCE_AGENT) {
          drop_management_alert(a);
        } else {
          a->sources &= ~SOURCE_AGENT;
        }
        n = next;
      }
      return 0;
    }
    default: break;
  }

  // Done before the search, so the file is written for a new reboot alert and for an updated one
  // alike.
  if (alert->kind == KIND_REBOOT) write_reboot_file(alert);
  alert_record *existing = nullptr;
  // An id_extern of -1 is no identity: such an alert skips the search and is added as new. Two
  // records with id 7 end up as one alert, the second updating the first.
  if (alert->id_extern != -1) {
    for (list_node *n = ctx->alerts.next; n != &ctx->alerts; n = n->next) {
      alert_record *a = list_entry(n, alert_record, link);
      if (a->id_extern == alert->id_extern) {
        existing = a;
        break;
      }
    }
  }
  const char *origin = sources == SOURCE_AGENT ? "qrux" : "static";
  if (existing != nullptr) {
    existing->op = alert->op;
    existing->threshold = alert->threshold;
    if (alert->oid != nullptr) {
      std::free(existing->oid);
      existing->oid = alert->oid;
      // The OID text now belongs to the existing alert; without this, releasing the new one would
      // free it.
      alert->oid = nullptr;
    }
    // The alert was requested again, so the coming byebye must spare it.
    existing->flags &= ~FLAG_SWEEP;
    log_message(4, "Alarm subscription (%s, %s): id=%i, id_extern=%i, name=%s, threshold=%lli, op=%i\n", "existing",
                origin, existing->kind, existing->id_extern, or_null(existing->name),
                static_cast<long long>(existing->threshold), existing->op);
    alert_release(alert);
    return 0;
  }
  if (alert->op == OP_CHANGED) {
    alert->val_prev = alert->val_cur;
    // Moves the validity along with the value: a valid current value becomes a valid previous one,
    // and current counts as invalid until the read below. An alert with neither bit set starts
    // with both clear.
    alert->flags = (alert->flags & ~(FLAG_CUR_VALID | FLAG_PREV_VALID)) |
                   ((alert->flags & FLAG_CUR_VALID) ? FLAG_PREV_VALID : 0);
    read_alert_value(ctx, alert);
  }
  list_add_tail(&alert->link, &ctx->alerts);
  log_message(4, "Alarm subscription (%s, %s): id=%i, id_extern=%i, name=%s, threshold=%lli, op=%i\n", "new", origin,
              alert->kind, alert->id_extern, or_null(alert->name), static_cast<long long>(alert->threshold), alert->op);
  return 0;
}

int send_trigger_alarm(const struct trigger_record *trigger) {
  alarm_record record;
  // Bytes not filled by the copies below stay zero. The copy sizes are those of the trigger's
  // fields, so none of these may be larger than its counterpart in the record.
  std::memset(&record, 0, sizeof record);
  record.id = trigger->id;
  record.value = trigger->value;
  record.status = trigger->status;
  record.timestamp = trigger->timestamp;
  std::memcpy(record.ifname, trigger->ifname, sizeof trigger->ifname);
  std::memcpy(record.name, trigger->name, sizeof trigger->name);
  std::memcpy(record.oid, trigger->oid, sizeof trigger->oid);
  std::memcpy(record.peermac, trigger->peermac, sizeof trigger->peermac);
  // The record is sent in its encoded form, not as the in-memory struct, so its length is fixed by
  // ALARM_RECORD_SIZE.
  uint8_t wire[ALARM_RECORD_SIZE];
  alarm_record_encode(&record, wire);
  log_message(4, "%s():%d sending alarm id=%i, val=%lli, status=%i, timestamp=%i, peermac=%s, ifname=%s\n",
              "__send_socket_alarm", 179, record.id, static_cast<long long>(record.value), record.status,
              record.timestamp, record.peermac, record.ifname);
  return socket_write(wire, sizeof wire, SEND_SOCKET) == 0 ? 0 : -1;
}
