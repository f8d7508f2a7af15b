// Alerts and triggers: creation, release, kind names.
#include "alert.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Indexed by alert_kind, so the order has to follow the enum. Entry 0 is null because KIND_OID has
// no name.
const char *const kKindNames[KIND_COUNT] = {
    nullptr,       "reset",          "hello", "byebye", "etherstatus", "radiostatus", "radiopeercount", "rssi",
    "noise",       "rxdrop",         "txretry", "rxdrop_pct", "txretry_pct", "reboot", "freqchange",
};

int64_t system_clock() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

int64_t (*g_clock)(void) = system_clock;

}  // namespace

int64_t klaxd_monotonic(void) { return g_clock(); }

void klaxd_set_clock(int64_t (*source)(void)) { g_clock = source != nullptr ? source : system_clock; }

int kind_from_name(const char *name) {
  if (name == nullptr) return KIND_OID;
  // Starts at 1 because strcmp must not get the null of entry 0. rssi gives 7, while RSSI gives
  // KIND_OID.
  for (int k = 1; k < KIND_COUNT; ++k)
    if (std::strcmp(name, kKindNames[k]) == 0) return k;
  return KIND_OID;
}

const char *kind_name(int kind) { return kind > 0 && kind < KIND_COUNT ? kKindNames[kind] : nullptr; }

const char *status_name(int status) {
  switch (status) {
    case STATE_ACTIVE: return "active";
    case STATE_CLOSED: return "closed";
    case STATE_INACTIVE: return "inactive";
    default: return "unknown";
  }
}

struct alert_record *alert_create(void) {
  // Zeroed memory leaves both texts null, which alert_release can free, and both value flags
  // clear.
  auto *alert = static_cast<alert_record *>(std::calloc(1, sizeof(alert_record)));
  if (alert == nullptr) return nullptr;
  alert->id_extern = -1;
  alert->state = STATE_CLOSED;
  alert->kind = KIND_OID;
  list_init(&alert->link);
  return alert;
}

// Does not unlink, so a listed alert has to be taken off its list first, as free_alerts does.
void alert_release(struct alert_record *alert) {
  if (alert == nullptr) return;
  std::free(alert->name);
  std::free(alert->oid);
  std::free(alert);
}

int alert_set_text(char **field, const char *text) {
  char *copy = nullptr;
  if (text != nullptr && *text != '\0') {
    // The copy is made before the old text is freed, so a failed strdup leaves the field as it
    // was, and text may point into the old value.
    copy = strdup(text);
    if (copy == nullptr) return -1;
  }
  std::free(*field);
  *field = copy;
  return 0;
}

void free_alerts(struct alert_context *ctx) {
  while (!list_empty(&ctx->alerts)) {
    alert_record *a = list_entry(ctx->alerts.next, alert_record, link);
    list_del(&a->link);
    alert_release(a);
  }
}

void free_triggers(struct alert_context *ctx) {
  while (!list_empty(&ctx->triggers)) {
    trigger_record *t = list_entry(ctx->triggers.next, trigger_record, link);
    list_del(&t->link);
    // A trigger keeps its texts in arrays inside the record, so one free is enough.
    std::free(t);
  }
}
