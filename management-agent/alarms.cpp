// The alarm exchange with the alert daemon: the subscriptions of the last
// accepted reply sent after every heartbeat, and the intake of alarm records
// into the alarms file.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent.h"
#include "alarm_records.h"
#include "helm_msgsock.h"
#include "helm_xml.h"
#include "jotter.h"
#include "platform/paths.h"

namespace {

// An attribute value as XML text (an ifname or a peer address may hold markup).
std::string escaped(const char *text) {
  // The text is copied out of escape_xml's heap buffer, which is then released. A null result
  // becomes an empty string, because a std::string cannot be built from null.
  char *e = escape_xml(text, nullptr);
  std::string out = e != nullptr ? e : "";
  std::free(e);
  return out;
}

// The id and threshold come from the subscription; value, time, names and status come from the
// received record. An empty ifname or peermac, or a status outside the three cases, leaves its
// attribute out. With threshold 80 in the subscription and an active record of value 95, the line
// holds threshold 80, value 95 and status active.
std::string alarm_line(const alarm_subscription &sub, const alarm_record &rec) {
  char head[256];
  // Just integers go into this fixed buffer, at most 20 characters apiece, so it cannot be cut
  // short. The strings can grow when escaped and are therefore appended to the std::string.
  std::snprintf(head, sizeof head, "\t\t<alarm id=\"%i\" threshold=\"%lli\" value=\"%lli\" timestamp=\"%li\"", sub.id,
                static_cast<long long>(sub.threshold), static_cast<long long>(rec.value),
                static_cast<long>(rec.timestamp));
  std::string line = head;
  if (rec.ifname[0] != '\0') line += " ifname=\"" + escaped(rec.ifname) + "\"";
  if (rec.peermac[0] != '\0') line += " peermac=\"" + escaped(rec.peermac) + "\"";
  switch (rec.status) {
    case ALARM_STATUS_ACTIVE: line += " status=\"active\""; break;
    case ALARM_STATUS_CLOSED: line += " status=\"closed\""; break;
    case ALARM_STATUS_INACTIVE: line += " status=\"inactive\""; break;
    default: break;
  }
  line += "/>\n";
  return line;
}

// Sends a record that is zero except for its name, which is how the "hello" and "byebye" around a
// subscription cycle are made.
int send_named(const char *name) {
  subscription_record r;
  std::memset(&r, 0, sizeof r);
  std::snprintf(r.name, sizeof r.name, "%s", name);
  return qrux_send_subscription(&r);
}

// The strict comparison keeps a byte for the terminator: 15 characters fit a 16-byte field, 16 do
// not. Null passes, as its field simply stays zeroed.
bool fits(const char *text, size_t field) { return text == nullptr || std::strlen(text) < field; }

}  // namespace

int open_alarm_socket(agent_context *ctx) {
  ctx->alarm_fd = socket_input_init(QRUX_ALARM_SOCKET);
  return ctx->alarm_fd >= 0 ? 0 : -1;
}

void close_alarm_socket(agent_context *ctx) {
  if (ctx->alarm_fd >= 0) socket_input_shutdown(ctx->alarm_fd, QRUX_ALARM_SOCKET);
  // With -1 stored, a second close does nothing and read_alarm_socket returns at once.
  ctx->alarm_fd = -1;
}

void read_alarm_socket(agent_context *ctx, fd_set *read_set) {
  // FD_ISSET on a descriptor of FD_SETSIZE or more would read outside the set; wait_for_events
  // applies the same bound before adding it.
  if (ctx->alarm_fd < 0 || ctx->alarm_fd >= FD_SETSIZE || !FD_ISSET(ctx->alarm_fd, read_set)) return;
  unsigned char buffer[SOCKET_INPUT_BUFFER_SIZE];
  for (;;) {
    int n = socket_input_read_single(ctx->alarm_fd, buffer, sizeof buffer);
    // Reads until nothing more is returned. The result of handle_alarm_input is ignored on purpose
    // of this loop: one rejected datagram does not hold back those behind it.
    if (n <= 0) break;
    handle_alarm_input(ctx, buffer, static_cast<size_t>(n));
  }
}

// Both id and name must match, so a subscription without a name is never found. If two entries
// share both, the earlier one in the list wins.
alarm_subscription *alarm_find(agent_context *ctx, const alarm_record *record) {
  for (list_node *n = ctx->alarms.next; n != &ctx->alarms; n = n->next) {
    auto *a = list_entry(n, alarm_subscription, link);
    if (a->id == record->id && a->name != nullptr && std::strcmp(a->name, record->name) == 0) return a;
  }
  return nullptr;
}

// Unwraps the datagram, decodes the record, finds its subscription and appends one line to the
// alarms file. Each refusal returns -1 before ctx->immediate is raised, so a rejected alarm does
// not bring on a heartbeat.
int handle_alarm_input(agent_context *ctx, void *datagram, size_t count) {
  uint32_t length = 0;
  auto *payload = static_cast<const uint8_t *>(socket_input_extract(datagram, count, &length));
  if (payload == nullptr) {
    log_message(1, "Corrupted input from socket!!!\n");
    return -1;
  }
  alarm_record rec;
  // The length is compared first, so the decoder is never called with a payload of another size.
  if (length != ALARM_RECORD_SIZE || alarm_record_decode(payload, length, &rec) != 0) {
    log_message(1, "Socket input is not alarm structure\n");
    return -1;
  }
  alarm_subscription *sub = alarm_find(ctx, &rec);
  if (sub == nullptr) {
    log_message(1, "Internal error. Invalid alarm received(id=%i, name=%s), alert was not subscribed in klaxd\n",
                rec.id, rec.name);
    log_message(1, "Failed alarms output to file\n");
    return -1;
  }
  std::string path = platform::path(QRUX_ALARMS_FILE);
  FILE *f = std::fopen(path.c_str(), "a");
  bool over = false;
  if (f != nullptr) {
    struct stat st;
    // The size is tested before the append, so a file exactly at the limit still takes one more
    // line. Once over it, the file is closed here and the flag keeps f from being used again.
    if (fstat(fileno(f), &st) == 0 && st.st_size > QRUX_FILE_LIMIT) {
      log_message(1, "File %s size exceeds the limit %i, skip appending\n", QRUX_ALARMS_FILE, QRUX_FILE_LIMIT);
      std::fclose(f);
      over = true;
    }
  }
  if (f == nullptr || over) {
    log_message(1, "Internal error. Failed alarms flushing to file %s\n", QRUX_ALARMS_FILE);
    log_message(1, "Failed alarms output to file\n");
    return -1;
  }
  std::string line = alarm_line(*sub, rec);
  std::fputs(line.c_str(), f);
  log_message(4, "filename: %s\n%s", QRUX_ALARMS_FILE, line.c_str());
  std::fclose(f);
  // A count above zero makes the next agent_turn send a heartbeat without waiting for the
  // interval.
  ctx->immediate += 1;
  return 0;
}

alarm_subscription *alarm_alloc(void) {
  auto *a = static_cast<alarm_subscription *>(std::calloc(1, sizeof(alarm_subscription)));
  // The link is made a valid empty ring, so it can be unlinked even if the entry was never put on
  // a list.
  if (a != nullptr) list_init(&a->link);
  return a;
}

// Frees the entry and its strings but does not unlink it; an entry on a list must be taken off
// first, as alarms_clear does.
void alarm_free(alarm_subscription *a) {
  if (a == nullptr) return;
  std::free(a->name);
  std::free(a->desc);
  std::free(a->oid);
  std::free(a->ifname);
  std::free(a);
}

void alarms_clear(agent_context *ctx) {
  // A null next means a head that is still zeroed and has no ring to walk.
  if (ctx->alarms.next == nullptr) return;
  while (!list_empty(&ctx->alarms)) {
    list_node *n = ctx->alarms.next;
    list_del_init(n);
    alarm_free(list_entry(n, alarm_subscription, link));
  }
}

int qrux_send_subscription(const subscription_record *record) {
  log_message(4, "%s():%d id=%i, threshold=%lli, op=%i, name=%s oid=%s\n", "qrux_send_subscription", 291, record->id,
              static_cast<long long>(record->threshold), record->op, record->name, record->oid);
  uint8_t wire[SUBSCRIPTION_RECORD_SIZE];
  subscription_record_encode(record, wire);
  // A send error closes the sender's socket; one more try connects anew, so
  // a restarted alert daemon gets the whole cycle, "hello" included.
  if (socket_write(wire, sizeof wire, QRUX_SUBSCRIPTION_SOCKET) != 0 &&
      socket_write(wire, sizeof wire, QRUX_SUBSCRIPTION_SOCKET) != 0) {
    log_message(1, "cannot connect to klaxd\n");
    return -1;
  }
  return 0;
}

// Failed sends do not change the result of 0; agent_turn calls this after each heartbeat, so the
// whole set is sent again then.
int send_alarm_subscriptions(agent_context *ctx) {
  // With nothing subscribed, not even "hello" and "byebye" are sent.
  if (list_empty(&ctx->alarms)) return 0;
  send_named("hello");
  for (list_node *n = ctx->alarms.next; n != &ctx->alarms; n = n->next) {
    const auto *a = list_entry(n, alarm_subscription, link);
    // Cut to its field, a name would no longer match the alarms sent back,
    // an OID or interface name would make the alert daemon watch another.
    if (!fits(a->name, ALARM_NAME_FIELD) || !fits(a->oid, ALARM_OID_FIELD) || !fits(a->ifname, ALARM_IFNAME_FIELD)) {
      log_message(1, "alarm subscription id=%i: name, oid or ifname longer than its record field; not sent\n", a->id);
      continue;
    }
    subscription_record r;
    // Zeroing for each entry keeps a null name, oid or ifname empty instead of carrying over text
    // from the entry before.
    std::memset(&r, 0, sizeof r);
    r.id = a->id;
    r.threshold = a->threshold;
    r.op = a->op;
    if (a->name != nullptr) std::snprintf(r.name, sizeof r.name, "%s", a->name);
    if (a->oid != nullptr) std::snprintf(r.oid, sizeof r.oid, "%s", a->oid);
    if (a->ifname != nullptr) std::snprintf(r.ifname, sizeof r.ifname, "%s", a->ifname);
    qrux_send_subscription(&r);
  }
  send_named("byebye");
  return 0;
}
