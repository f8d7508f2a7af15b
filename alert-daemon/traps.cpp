// SNMPv2c traps and informs for triggers with the trap source: the trap OIDs
// under the device's enterprise number, each kind's variable bindings, and
// the snmptrap command line.
#include "klaxd.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>

#include "helm_readers.h"
#include "jotter.h"
#include "platform/paths.h"

namespace {

// The rows before the enterprise number is put in ("%s"); "%d" places are
// filled later, textually, with interface indexes and peer positions.
const char *const kRows[15] = {
    ".1.3.6.1.4.1.%s.3.1.1.0.1",
    ".1.3.6.1.4.1.%s.3.1.1.0.2",
    ".1.3.6.1.4.1.%s.3.5.1.0.3",
    ".1.3.6.1.4.1.%s.3.5.1.0.4",
    ".1.3.6.1.4.1.%s.3.5.1.0.5",
    ".1.3.6.1.4.1.%s.3.5.1.0.1",
    ".1.3.6.1.4.1.%s.3.5.1.0.2",
    ".1.3.6.1.4.1.%s.3.6.1.0.4",
    ".1.3.6.1.4.1.%s.3.6.1.0.5",
    ".1.3.6.1.4.1.%s.3.6.1.3.1.1.3.%d.%d",
    ".1.3.6.1.4.1.%s.3.6.1.3.1.1.4.%d.%d",
    ".1.3.6.1.4.1.%s.3.6.1.3.1.1.18.%d.%d",
    ".1.3.6.1.4.1.%s.3.6.1.3.1.1.29.%d.%d",
    ".1.3.6.1.4.1.%s.3.5.1.2.1.1.7.%d",
    ".1.3.6.1.4.1.%s.3.5.1.2.1.1.15.%d",
};

// The rows with the enterprise number in place, shared by the functions below. They are empty
// strings until fill_trap_oids has run, so that call must come before a trap is built.
std::string g_rows[15];

constexpr const char *kSysLocation = ".1.3.6.1.2.1.1.6.0";
constexpr const char *kLinkDown = ".1.3.6.1.6.3.1.1.5.3";
constexpr const char *kLinkUp = ".1.3.6.1.6.3.1.1.5.4";

// The ifIndex column of the interface table with the index as its last number: index 3 gives an
// OID that ends in ".2.2.1.1.3".
std::string if_index_oid(int index) { return ".1.3.6.1.2.1.2.2.1.1." + std::to_string(index); }

// A MAC address as bare hex digits for the 'x' bindings: "02:00:5e" becomes "02005e". Null gives
// an empty string.
std::string without_colons(const char *text) {
  std::string out;
  for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p)
    if (*p != ':') out += *p;
  return out;
}

std::string text_or_empty(const char *t) { return t != nullptr ? t : ""; }

// At most n characters of a number printed with "%d".
std::string number_cut(int value, size_t n) { return std::to_string(value).substr(0, n); }

}  // namespace

void fill_trap_oids(struct alert_context *ctx) {
  for (int i = 0; i < 15; ++i) {
    std::string row = kRows[i];
    // Each entry of kRows holds one "%s", so find succeeds here. A new row needs one too, because
    // replace throws when it is given npos.
    row.replace(row.find("%s"), 2, ctx->enterprise);
    g_rows[i] = row.substr(0, 254);
  }
}

const std::string &trap_oid_row(int row) { return g_rows[row]; }

// Puts the numbers into the "%d" places from left to right: with {5, 2} a row ending in ".3.%d.%d"
// ends in ".3.5.2". Surplus numbers are ignored, and a place without a number keeps its "%d".
std::string fill_row(int row, std::initializer_list<int> numbers) {
  std::string out = g_rows[row];
  size_t pos = 0;
  for (int n : numbers) {
    pos = out.find("%d", pos);
    if (pos == std::string::npos) break;
    std::string digits = std::to_string(n);
    out.replace(pos, 2, digits);
    pos += digits.size();
  }
  return out.substr(0, 255);
}

// Counts from 1, in readdir order, the entries whose names parse as a MAC, and stops at the peer:
// the third such entry gives 3. A null or absent peer gives the number of those entries plus 1,
// and a directory that cannot be opened gives 1.
int peer_position(const char *peermac) {
  std::string dir = platform::path("/tmp/remote/ath0");
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return 1;
  int position = 1;
  while (struct dirent *e = readdir(d)) {
    if (peermac != nullptr && std::strcmp(e->d_name, peermac) == 0) break;
    if (std::strchr(e->d_name, '.') != nullptr) continue;
    unsigned char mac[6];
    if (parse_macaddr(mac, e->d_name) == 0) ++position;
  }
  closedir(d);
  return position;
}

// Fills in the OID and bindings for one trigger and returns true, or returns false when no trap is
// due. On false the oid is left as it was, so the caller must not send the result.
bool build_notification(struct alert_context *ctx, const struct trigger_record *t, trap_notification *out) {
  const int i0 = ctx->ifindex_eth0, ia = ctx->ifindex_ath0;
  const std::string location = text_or_empty(ctx->location);
  const std::string mac = without_colons(ctx->mac_text);
  const std::string v = std::to_string(static_cast<long long>(t->value));
  // The location and the radio's ifIndex lead the radio traps. Bindings go out in the order they
  // are pushed, so this has to run before the kind's own bindings are added.
  auto common = [&] {
    out->bindings.push_back({kSysLocation, 's', location});
    out->bindings.push_back({if_index_oid(ia), 'i', std::to_string(ia)});
  };
  out->bindings.clear();
  switch (t->kind) {
    case KIND_ETHERSTATUS:
      out->oid = t->value == 1 ? kLinkUp : kLinkDown;
      out->bindings.push_back({if_index_oid(i0), 'i', std::to_string(i0)});
      return true;
    case KIND_RADIOSTATUS:
      out->oid = g_rows[t->value == 1 ? 2 : 3];
      common();
      out->bindings.push_back({fill_row(9, {ia, peer_position(t->peermac)}), 'x', without_colons(t->peermac)});
      return true;
    case KIND_RSSI:
      out->oid = g_rows[4];
      common();
      out->bindings.push_back({fill_row(9, {ia, 0}), 'x', mac});
      out->bindings.push_back({fill_row(10, {ia, 0}), 'u', v});
      return true;
    case KIND_NOISE:
      out->oid = g_rows[6];
      common();
      out->bindings.push_back({fill_row(14, {ia}), 'i', v});
      return true;
    case KIND_RXDROP:
    case KIND_RXDROP_PCT:
      out->oid = g_rows[7];
      common();
      out->bindings.push_back({fill_row(9, {ia, 0}), 'x', mac});
      // The binding carries the error counter from the snapshot, not the trigger's value, so the
      // plain and the percentage kind send the same thing. 'c' is snmptrap's letter for a counter.
      out->bindings.push_back({fill_row(11, {ia, 0}), 'c', std::to_string(ctx->snap_rx_errors)});
      return true;
    case KIND_TXRETRY:
    case KIND_TXRETRY_PCT:
      out->oid = g_rows[8];
      common();
      out->bindings.push_back({fill_row(9, {ia, 0}), 'x', mac});
      out->bindings.push_back({fill_row(12, {ia, 0}), 'c', std::to_string(ctx->snap_tx_retry)});
      return true;
    case KIND_REBOOT:
      // Reasons 1 and 2 pick rows 0 and 1; for other reasons no trap is sent.
      if (ctx->reboot_reason != 1 && ctx->reboot_reason != 2) return false;
      out->oid = g_rows[ctx->reboot_reason == 1 ? 0 : 1];
      out->bindings.push_back({kSysLocation, 's', location});
      return true;
    case KIND_FREQCHANGE:
      // In radio mode 2 a frequency change is reported only while there are current peers.
      if (ctx->radio_mode == 2 && ctx->peers_cur.empty()) return false;
      out->oid = g_rows[5];
      common();
      out->bindings.push_back({fill_row(13, {ia}), 'i', v});
      return true;
    default: return false;
  }
}

void send_trap(struct alert_context *ctx, const struct trigger_record *trigger) {
  trap_notification n;
  if (!build_notification(ctx, trigger, &n)) return;
  run_snmptrap(ctx, &n);
}

int run_snmptrap(struct alert_context *ctx, const trap_notification *n) {
  if (n == nullptr) {
    log_message(1, "Notification is empty.\n");
    return -1;
  }
  std::vector<std::string> argv = {SNMPTRAP_COMMAND, "-c", text_or_empty(ctx->trap_community), "-v2c"};
  if (ctx->trap_inform) argv.emplace_back("-Ci");
  // Zero leaves the option out, so snmptrap's own default applies; the retries below work the same
  // way.
  if (ctx->trap_timeout != 0) {
    argv.emplace_back("-t");
    argv.push_back(number_cut(ctx->trap_timeout, 3));
  }
  if (ctx->trap_retries != 0) {
    argv.emplace_back("-r");
    argv.push_back(number_cut(ctx->trap_retries, 3));
  }
  // Nothing from the settings may be read as an option: the manager comes
  // after the end of the options.
  argv.emplace_back("--");
  argv.push_back(text_or_empty(ctx->trap_manager));
  // With v2c the argument after the manager is the uptime, and an empty one makes snmptrap fill in
  // the current value. Without this placeholder the trap OID would be taken for the uptime.
  argv.emplace_back("");
  argv.push_back(n->oid);
  // snmptrap reads the rest of the line in threes: OID, type letter, value.
  for (const trap_binding &b : n->bindings) {
    argv.push_back(b.oid);
    argv.emplace_back(1, b.type);
    argv.push_back(b.value);
  }
  int pid = 0;
  int code = run_command(argv, "snmptrap", &pid);
  if (code != 0) log_message(1, "snmptrap (pid=%d) failed, exit code [%d]\n", pid, code);
  return code;
}
