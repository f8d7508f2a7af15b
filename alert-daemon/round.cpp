// The round: wait for subscription datagrams, gather every alert's value,
// evaluate the alerts and dispatch the triggers with retries.
#include "alert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/select.h>

#include "daemon.h"
#include "jotter.h"

namespace {

const char *or_null(const char *text) { return text != nullptr ? text : "(null)"; }

// Copies text into a fixed field, cut to its width less one; null or empty
// leaves the field empty.
template <size_t N>
void copy_field(char (&field)[N], const char *text) {
  field[0] = '\0';
  if (text == nullptr) return;
  // Stops at N - 1, which leaves room for the terminator and avoids reading further into a longer
  // text.
  size_t n = strnlen(text, N - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
}

const char *ifname_of_kind(int kind) {
  switch (kind) {
    case KIND_ETHERSTATUS: return "eth0";
    case KIND_REBOOT: return "";
    default: return "ath0";
  }
}

// Sleeps up to the given seconds on the system clock; a signal ends it early.
void sleep_seconds(int seconds) {
  struct timespec ts = {seconds, 0};
  nanosleep(&ts, nullptr);
}

constexpr int kWaitSeconds = 10;

}  // namespace

// An OID takes precedence over the kind. gather_all_values has cleared FLAG_CUR_VALID before the
// call, so a failed read leaves the value marked invalid.
void read_alert_value(struct alert_context *ctx, struct alert_record *alert) {
  if (alert->oid != nullptr) {
    if (read_snmp_value(ctx, alert) == 0) alert->flags |= FLAG_CUR_VALID;
    return;
  }
  // Without an OID these kinds have no value to read. They stay invalid, and evaluate_alerts
  // passes over them.
  if (alert->kind == KIND_OID || alert->kind == KIND_REBOOT) return;
  int rc = klaxd_collect_ordinary_value(ctx, alert);
  if (rc == 0) {
    alert->flags |= FLAG_CUR_VALID;
  } else if (rc == -1) {
    log_message(1, "Failed getting value for alert(id=%i, name=%s, oid=%s)\n", alert->kind, or_null(alert->name),
                or_null(alert->oid));
  }
}

int gather_all_values(struct alert_context *ctx) {
  // A datagram can end the wait early, and this keeps such a round from following too closely.
  // With snap_time 100, time 109 is refused and 110 goes ahead.
  if (klaxd_monotonic() - ctx->snap_time <= 9) return -1;
  read_remote_stats(ctx);
  for (list_node *n = ctx->alerts.next; n != &ctx->alerts; n = n->next) {
    alert_record *a = list_entry(n, alert_record, link);
    a->val_prev = a->val_cur;
    // The current validity moves to the previous one before the new read. An alert therefore needs
    // two successful reads in a row to be evaluated, and one failed read blocks this round and the
    // next.
    a->flags = (a->flags & ~(FLAG_CUR_VALID | FLAG_PREV_VALID)) | ((a->flags & FLAG_CUR_VALID) ? FLAG_PREV_VALID : 0);
    read_alert_value(ctx, a);
  }
  take_snapshot(ctx);
  return 0;
}

// The comparisons are strict: with OP_ABOVE and threshold 20, a value of 20 is closed and 21 is
// active. OP_CHANGED reports a difference as STATE_INACTIVE, which evaluate_alerts tests for.
int evaluate_operation(struct alert_record *alert) {
  switch (alert->op) {
    case OP_ABOVE: return alert->val_cur > alert->threshold ? STATE_ACTIVE : STATE_CLOSED;
    case OP_BELOW: return alert->val_cur < alert->threshold ? STATE_ACTIVE : STATE_CLOSED;
    case OP_EQUALS: return alert->val_cur == alert->threshold ? STATE_ACTIVE : STATE_CLOSED;
    case OP_CHANGED: return alert->val_cur != alert->val_prev ? STATE_INACTIVE : STATE_CLOSED;
    default:
      log_message(1, "Unknown operation in alert. Operation code=%i\n", alert->op);
      return STATE_UNKNOWN;
  }
}

void evaluate_alerts(struct alert_context *ctx) {
  for (list_node *n = ctx->alerts.next; n != &ctx->alerts; n = n->next) {
    alert_record *a = list_entry(n, alert_record, link);
    if ((a->flags & (FLAG_CUR_VALID | FLAG_PREV_VALID)) != (FLAG_CUR_VALID | FLAG_PREV_VALID)) continue;
    // Peers give one trigger each instead of one per alert. val_cur is overwritten with 0 for a
    // peer that left and 1 for one that joined; make_trigger copies it, so reusing the alert in
    // the loop does no harm.
    if (a->kind == KIND_RADIOSTATUS) {
      for (const peer_mac &p : ctx->peers_left) {
        a->val_cur = 0;
        copy_field(a->peermac, p.text);
        make_trigger(ctx, a);
      }
      for (const peer_mac &p : ctx->peers_joined) {
        a->val_cur = 1;
        copy_field(a->peermac, p.text);
        make_trigger(ctx, a);
      }
      continue;
    }
    int state = evaluate_operation(a);
    int old = a->state;
    a->state = state;
    // Level alerts fire on a change of state only. From closed, with OP_ABOVE and threshold 20,
    // the values 15, 25, 30, 10 give triggers at 25 and at 10. OP_CHANGED fires in each round with
    // a difference, even when the state repeats.
    if (a->op == OP_CHANGED ? state == STATE_INACTIVE : state != old) make_trigger(ctx, a);
  }
}

// The trigger is a full copy, so the alert may change while the trigger waits for a retry. It
// comes from calloc because dispatch_triggers releases it with free.
int make_trigger(struct alert_context *ctx, struct alert_record *alert) {
  copy_field(alert->ifname, ifname_of_kind(alert->kind));
  if (alert->kind == KIND_RADIOSTATUS || alert->kind == KIND_REBOOT || alert->kind == KIND_FREQCHANGE)
    alert->state = STATE_INACTIVE;
  auto *t = static_cast<trigger_record *>(std::calloc(1, sizeof(trigger_record)));
  if (t == nullptr) return -1;
  t->kind = alert->kind;
  t->id = alert->id_extern;
  t->sources = alert->sources;
  t->status = alert->state;
  t->value = alert->val_cur;
  t->threshold = alert->threshold;
  copy_field(t->oid, alert->oid);
  copy_field(t->name, alert->name);
  copy_field(t->ifname, alert->ifname);
  copy_field(t->peermac, alert->peermac);
  t->timestamp = static_cast<int32_t>(time(nullptr));
  list_add_tail(&t->link, &ctx->triggers);
  return 0;
}

// Each way that takes the trigger clears its source bit, so a trigger meant
// for several ways goes out once on each and stays only for the ways that
// have not taken it yet (the agent before its "hello", as a rule).
int dispatch_trigger(struct alert_context *ctx, struct trigger_record *trigger) {
  int result = -1;
  const trigger_ways &w = ctx->ways;
  // The agent's bit is cleared only when its way returns 0, so a failure is tried again in a later
  // round. The results of the trap and mail ways are not looked at.
  if (ctx->subscribed && (trigger->sources & SOURCE_AGENT) && w.agent != nullptr && w.agent(ctx, trigger) == 0) {
    trigger->sources &= ~SOURCE_AGENT;
    result = 0;
  }
  if (ctx->trap_mask != 0 && (trigger->sources & SOURCE_TRAP) && w.trap != nullptr) {
    w.trap(ctx, trigger);
    trigger->sources &= ~SOURCE_TRAP;
    result = 0;
  }
  if (ctx->mail_mask != 0 && (trigger->sources & SOURCE_MAIL) && w.mail != nullptr) {
    w.mail(ctx, trigger);
    trigger->sources &= ~SOURCE_MAIL;
    result = 0;
  }
  return result;
}

void dispatch_triggers(struct alert_context *ctx) {
  log_message(4, "====Trigger BEGIN====\n");
  for (list_node *n = ctx->triggers.next; n != &ctx->triggers; n = n->next) {
    const trigger_record *t = list_entry(n, trigger_record, link);
    log_message(4,
                "===Trigger: id=%i, id_extern=%i, name=%s, oid=%s, timestamp=%i, value=%lli, status=%s, "
                "peermac=%s, ifname=%s\n",
                t->kind, t->id, t->name, t->oid, t->timestamp, static_cast<long long>(t->value),
                status_name(t->status), t->peermac, t->ifname);
  }
  log_message(4, "====Trigger END====\n");

  list_node *n = ctx->triggers.next;
  while (n != &ctx->triggers) {
    // Taken now because the trigger holding n may be freed below.
    list_node *next = n->next;
    trigger_record *t = list_entry(n, trigger_record, link);
    dispatch_trigger(ctx, t);
    if (t->sources != 0) {
      log_message(4, "Alarm sending failed. Retry count=%i, max retry = %i (id=%i, name=%s, oid=%s, type=%i) \n",
                  t->retries + 1, TRIGGER_MAX_TRIES, t->kind, t->name, t->oid, t->sources);
      t->retries += 1;
    }
    // A trigger leaves the list when no source is left or its tries are used up, so one whose way
    // stays closed cannot remain forever.
    if (t->sources == 0 || t->retries >= TRIGGER_MAX_TRIES) {
      list_del(&t->link);
      std::free(t);
    }
    n = next;
  }
  // Called even in a round without triggers, because mail collected earlier can come due by time
  // alone.
  if (ctx->mail_mask != 0 && ctx->ways.flush != nullptr) ctx->ways.flush(ctx);
}

int wait_listen_socket(struct alert_context *ctx) {
  int fd = ctx->listen_fd;
  // FD_SET is undefined for a descriptor outside this range. The plain sleep keeps the rounds at
  // their usual pace.
  if (fd < 0 || fd >= FD_SETSIZE) {
    sleep_seconds(kWaitSeconds);
    return 0;
  }
  int64_t start = klaxd_monotonic();
  fd_set read_set;
  FD_ZERO(&read_set);
  FD_SET(fd, &read_set);
  struct timeval tv = {kWaitSeconds, 0};
  int rc = select(fd + 1, &read_set, nullptr, nullptr, &tv);
  if (rc < 0) {
    // Returns at once so that run_rounds can check for a stop request.
    if (errno == EINTR) return 0;
    log_message_errno(1, "select(2) failed !\n");
    // Sleeps through the rest of the wait, so that a failing select does not make the rounds spin.
    // A failure after 3 seconds sleeps 7 more.
    int64_t left = kWaitSeconds - (klaxd_monotonic() - start);
    if (left > kWaitSeconds) left = kWaitSeconds;
    if (left > 0) sleep_seconds(static_cast<int>(left));
    return -1;
  }
  if (rc > 0 && FD_ISSET(fd, &read_set)) {
    if (ctx->drain != nullptr) {
      ctx->drain(ctx);
    } else {
      // Nobody reads the socket: it would stay readable and end every wait.
      int64_t left = kWaitSeconds - (klaxd_monotonic() - start);
      if (left > 0 && left <= kWaitSeconds) sleep_seconds(static_cast<int>(left));
    }
  }
  return 0;
}

// Evaluation needs the values just gathered, and dispatch needs the triggers it made. A refused
// gather skips the whole round, and waiting triggers do not lose a try.
int run_round_work(struct alert_context *ctx) {
  if (gather_all_values(ctx) != 0) return -1;
  evaluate_alerts(ctx);
  // flush_mail has already stored the previous lines in the file and would append them again.
  ctx->mail_text.clear();
  std::snprintf(ctx->mail_subject, sizeof ctx->mail_subject, "Alert from %s",
                ctx->location != nullptr ? ctx->location : "");
  dispatch_triggers(ctx);
  return 0;
}

void run_rounds(struct alert_context *ctx, int (*quit)(void)) {
  while (!quit()) {
    wait_listen_socket(ctx);
    log_pending_signals();
    // Checked again because a signal may have ended the wait; no new round is then begun.
    if (quit()) break;
    run_round_work(ctx);
    log_pending_signals();
  }
}
