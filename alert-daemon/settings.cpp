// The daemon's settings: the configuration file with its 22 settings, the
// event lists that enable e-mail and traps, the static alerts they create,
// and the product description.
#include "klaxd.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "helm_netlink.h"
#include "jotter.h"
#include "paramdb.h"
#include "platform/paths.h"

namespace {

// Fills the daemon's context from a key/value store: rows are read into temporary arrays, moved
// into the context, then turned into a mail mask and a trap mask from which the static alerts are
// added. A row's index ties a key to its slot in the arrays, and an event's position in its table
// is its bit in both masks. The limits must reach the context before the alerts are made, because
// thresholds are taken from there. Product data and the bridge address are read by separate
// functions into other fields of the same context.
enum Type { kInt = 0, kText = 1, kBool = 2 };

// The secret flag is looked at only for text rows; integer and boolean rows are logged in full
// whatever it says.
struct Setting {
  const char *key;
  Type type;
  const char *text_default;  // text rows
  int int_default;           // integer and boolean rows
  bool secret;               // logged as "***"
};

// Read in this order.
const Setting kSettings[] = {
    {"klaxd.interval", kInt, nullptr, 10, false},
    {"snmpd.location", kText, "device", 0, false},
    {"snmpd.name", kText, "device", 0, false},
    {"snmpd.rocommunity", kText, "mirtal", 0, true},
    {"klaxd.snmp.manager", kText, nullptr, 0, false},
    {"klaxd.snmp.community", kText, "mirtal", 0, true},
    {"klaxd.snmp.retry", kInt, nullptr, 0, false},
    {"klaxd.snmp.timeout", kInt, nullptr, 0, false},
    {"klaxd.snmp.inform", kBool, nullptr, 0, false},
    {"klaxd.smtp.server", kText, nullptr, 0, false},
    {"klaxd.smtp.domain", kText, nullptr, 0, false},
    {"klaxd.smtp.from", kText, nullptr, 0, false},
    {"klaxd.smtp.to", kText, nullptr, 0, false},
    {"klaxd.smtp.wait", kInt, nullptr, 0, false},
    {"klaxd.trap", kText, nullptr, 0, false},
    {"klaxd.email", kText, nullptr, 0, false},
    {"klaxd.limit.noise", kInt, nullptr, 0, false},
    {"klaxd.limit.rssi", kInt, nullptr, 0, false},
    {"klaxd.limit.rxdrop", kInt, nullptr, 0, false},
    {"klaxd.limit.txretry", kInt, nullptr, 0, false},
    {"klaxd.limit.rxdrop_pct", kInt, nullptr, 0, false},
    {"klaxd.limit.txretry_pct", kInt, nullptr, 0, false},
};
constexpr size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];
// Adding or removing a row without changing this number stops the build. Values sizes its arrays
// by the same count, so rows and slots stay paired.
static_assert(kSettingCount == 22);

// A label must contain "%s": parse_event_list replaces those two characters without checking that
// they were found, and std::string::replace throws when the position is npos.
struct Event {
  const char *name;
  int kind;
  int op;
  const char *label;
};

// The order must follow the EVENT_ constants, because the row index serves as the bit number in
// the masks and as the case in threshold_of. The masks are 32 bits wide, which limits the number
// of rows.
const Event kEvents[EVENT_COUNT] = {
    {"reboot", KIND_REBOOT, OP_EQUALS, "Reboot %s\n"},
    {"etherstatus", KIND_ETHERSTATUS, OP_EQUALS, "linkUp/linkDown %s\n"},
    {"radiostatus", KIND_RADIOSTATUS, OP_EQUALS, "Remote node connect/disconnect %s\n"},
    {"rssi", KIND_RSSI, OP_BELOW, "RSSI over threshold %s\n"},
    {"rxdrop", KIND_RXDROP, OP_ABOVE, "RxDrop in PPS over threshold %s\n"},
    {"txretry", KIND_TXRETRY, OP_ABOVE, "TxRetries in PPS over threshold %s\n"},
    {"rxdrop_pct", KIND_RXDROP_PCT, OP_ABOVE, "RxDrop in percent over threshold %s\n"},
    {"txretry_pct", KIND_TXRETRY_PCT, OP_ABOVE, "TxRetries in percent over threshold %s\n"},
    {"freqchange", KIND_FREQCHANGE, OP_CHANGED, "Radio frequency change %s\n"},
    {"noise", KIND_NOISE, OP_ABOVE, "Radio noise over threshold %s\n"},
};

// strdup must not be given null, so an unset text stays null. A failed allocation gives null as
// well, and later code treats both as unset.
char *dup_or_null(const char *text) { return text != nullptr ? strdup(text) : nullptr; }

bool empty(const char *text) { return text == nullptr || *text == '\0'; }

// The threshold of an event's static alert.
int64_t threshold_of(const alert_context *ctx, int bit) {
  switch (bit) {
    case EVENT_REBOOT: return 1;
    case EVENT_RSSI: return ctx->limit_rssi;
    case EVENT_RXDROP: return ctx->limit_rxdrop;
    case EVENT_TXRETRY: return ctx->limit_txretry;
    case EVENT_RXDROP_PCT: return ctx->limit_rxdrop_pct;
    case EVENT_TXRETRY_PCT: return ctx->limit_txretry_pct;
    case EVENT_NOISE: return ctx->limit_noise;
    // Ethernet status, radio status and frequency change have no limit setting, so their threshold
    // is 0.
    default: return 0;
  }
}

// The setting texts and numbers while the rows are read.
struct Values {
  // Both arrays are indexed by table row. Slots of the other type keep 0 or null, which lets the
  // closing loop of read_config free every text slot without looking at the type.
  int ints[kSettingCount] = {};
  char *texts[kSettingCount] = {};
};

// The result is used directly as a subscript in read_config, so the keys passed there must be
// spelled exactly as in the table.
int index_of(const char *key) {
  for (size_t i = 0; i < kSettingCount; ++i)
    if (std::strcmp(kSettings[i].key, key) == 0) return static_cast<int>(i);
  return -1;
}

}  // namespace

// Names are matched whole and with case; unknown ones are ignored and repeated ones set the same
// bit again. "reboot, noise" matches rows 0 and 9 and gives the mask 0x201. Null text leaves the
// mask at 0 and returns -1 without logging the event states.
int parse_event_list(const char *text, uint32_t *mask) {
  *mask = 0;
  if (text == nullptr) return -1;
  std::string s(text);
  size_t pos = 0;
  // The last piece sets pos to size + 1, which ends the loop. The comma and space in "reboot,
  // noise" produce an empty piece between them, which is skipped.
  while (pos <= s.size()) {
    size_t end = s.find_first_of(", \t", pos);
    if (end == std::string::npos) end = s.size();
    std::string piece = s.substr(pos, end - pos);
    if (!piece.empty())
      for (int bit = 0; bit < EVENT_COUNT; ++bit)
        if (piece == kEvents[bit].name) *mask |= 1u << bit;
    pos = end + 1;
  }
  for (int bit = 0; bit < EVENT_COUNT; ++bit) {
    std::string line = kEvents[bit].label;
    line.replace(line.find("%s"), 2, (*mask & (1u << bit)) ? "notification enabled" : "notification disabled");
    log_message(4, "%s", line.c_str());
  }
  return 0;
}

// The loop counts the characters while checking them; more than 63, or none at all, is refused.
bool valid_enterprise(const char *text) {
  if (text == nullptr || *text == '\0') return false;
  size_t n = 0;
  for (const char *p = text; *p != '\0'; ++p, ++n)
    if (!((*p >= '0' && *p <= '9') || *p == '.')) return false;
  return n <= 63;
}

// A null path selects KLAXD_CONF. The return value is -1 only when the store cannot be created,
// with the context untouched; a file that reads as 0 or less ends the process.
int read_config(struct alert_context *ctx, const char *path) {
  cfg_ctx *store = cfg_create();
  if (store == nullptr) return -1;
  std::string file = path != nullptr ? std::string(path) : platform::path(KLAXD_CONF);
  if (cfg_read_file(store, file.c_str()) <= 0) {
    cfg_destroy(store);
    exit(-1);
  }
  Values v;
  for (size_t i = 0; i < kSettingCount; ++i) {
    const Setting &s = kSettings[i];
    bool present = cfg_key_exists(store, "%s", s.key) != 0;
    switch (s.type) {
      case kInt: {
        v.ints[i] = s.int_default;
        if (present) {
          char def[16];
          std::snprintf(def, sizeof def, "%d", s.int_default);
          const char *text = cfg_get_value(store, def, "%s", s.key);
          char *end = nullptr;
          // strtol sets errno on overflow but does not clear it on success, so an older error
          // would otherwise reject a good number.
          errno = 0;
          // Base 0 takes the radix from the prefix: "10" gives 10, "0x10" gives 16 and "010" gives
          // 8.
          long n = std::strtol(text, &end, 0);
          // Text without a leading number, or a number outside int, keeps the default set above.
          // The int bounds matter where long is wider than int.
          if (end != text && errno == 0 && n >= INT_MIN && n <= INT_MAX) v.ints[i] = static_cast<int>(n);
        }
        log_message(4, "'%s': '%d'\n", s.key, v.ints[i]);
        break;
      }
      case kBool:
        v.ints[i] = present ? cfg_get_bool_value(store, s.int_default, "%s", s.key) : s.int_default;
        log_message(4, "'%s': '%d'\n", s.key, v.ints[i]);
        break;
      case kText:
        // The copy gives the context a text of its own: free_settings later frees it, which must
        // not happen to a literal from the table.
        v.texts[i] = dup_or_null(present ? cfg_get_value(store, s.text_default, "%s", s.key) : s.text_default);
        // The communities are secrets: never in the log.
        log_message(4, "'%s': '%s'\n", s.key, s.secret ? "***" : v.texts[i] != nullptr ? v.texts[i] : "NULL");
        break;
    }
  }
  // Moves a text out of its slot. Nulling the slot keeps the closing free loop from releasing what
  // the context now owns.
  auto take = [&](const char *key) {
    int i = index_of(key);
    char *t = v.texts[i];
    v.texts[i] = nullptr;
    return t;
  };
  auto number = [&](const char *key) { return v.ints[index_of(key)]; };

  // Releases the texts of an earlier read and also nulls smtp_host and mail_domain, which the code
  // below sets only under conditions.
  free_settings(ctx);
  ctx->interval = number("klaxd.interval");
  ctx->location = take("snmpd.location");
  ctx->device_name = take("snmpd.name");
  ctx->read_community = take("snmpd.rocommunity");
  ctx->trap_manager = take("klaxd.snmp.manager");
  ctx->trap_community = take("klaxd.snmp.community");
  ctx->trap_retries = number("klaxd.snmp.retry");
  ctx->trap_timeout = number("klaxd.snmp.timeout");
  ctx->trap_inform = number("klaxd.snmp.inform");
  ctx->mail_from = take("klaxd.smtp.from");
  ctx->mail_to = take("klaxd.smtp.to");
  ctx->mail_wait = number("klaxd.smtp.wait");
  ctx->limit_noise = number("klaxd.limit.noise");
  ctx->limit_rssi = number("klaxd.limit.rssi");
  ctx->limit_rxdrop = number("klaxd.limit.rxdrop");
  ctx->limit_txretry = number("klaxd.limit.txretry");
  ctx->limit_rxdrop_pct = number("klaxd.limit.rxdrop_pct");
  ctx->limit_txretry_pct = number("klaxd.limit.txretry_pct");

  // The SMTP server: host, or host and port joined by ':' (0 means 25).
  ctx->smtp_port = 25;
  if (const char *server = v.texts[index_of("klaxd.smtp.server")]; server != nullptr) {
    const char *colon = std::strchr(server, ':');
    // "mail:2525" has its colon at offset 4, giving host "mail" and port 2525. ":2525" has no
    // host, so smtp_host stays null and e-mail is disabled below.
    size_t host_len = colon != nullptr ? static_cast<size_t>(colon - server) : std::strlen(server);
    if (host_len > 0) ctx->smtp_host = strndup(server, host_len);
    if (colon != nullptr) {
      int port = std::atoi(colon + 1);
      // atoi also returns 0 for text that is no number, so "mail:x" gets port 25 too.
      ctx->smtp_port = port != 0 ? port : 25;
    }
  }
  // The mail domain: the setting, or what follows the '@' of the recipients.
  const char *domain = v.texts[index_of("klaxd.smtp.domain")];
  if (!empty(domain)) {
    ctx->mail_domain = strdup(domain);
  } else if (ctx->mail_to != nullptr) {
    const char *at = std::strchr(ctx->mail_to, '@');
    if (at != nullptr && at != ctx->mail_to) ctx->mail_domain = strdup(at + 1);
  }

  // The domain has to be settled before this test, since e-mail needs host, recipients, sender and
  // domain together. If one is missing, the event list is not even parsed.
  if (!empty(ctx->smtp_host) && !empty(ctx->mail_to) && !empty(ctx->mail_from) && !empty(ctx->mail_domain)) {
    log_message(4, "Email notifications:\n");
    // The result can be ignored: a missing list has already set the mask to 0, so no event is
    // enabled.
    parse_event_list(v.texts[index_of("klaxd.email")], &ctx->mail_mask);
  } else {
    ctx->mail_mask = 0;
    log_message(2, "Disabling email notifications\n");
  }
  if (!empty(ctx->trap_manager) && !empty(ctx->trap_community)) {
    log_message(4, "SNMP notifications:\n");
    parse_event_list(v.texts[index_of("klaxd.trap")], &ctx->trap_mask);
  } else {
    ctx->trap_mask = 0;
    log_message(2, "Disabling SNMP notifications\n");
  }

  for (int bit = 0; bit < EVENT_COUNT; ++bit) {
    uint32_t b = 1u << bit;
    // An event in both lists gets one alert carrying both source bits, not two alerts.
    if (!(ctx->mail_mask & b) && !(ctx->trap_mask & b)) continue;
    alert_record *a = alert_create();
    if (a == nullptr || alert_set_text(&a->name, kEvents[bit].name) != 0) {
      alert_release(a);
      log_message(1, "Memory allocation for new alert failed\n");
      // A failed allocation costs only this event; the remaining ones are still tried.
      continue;
    }
    a->kind = kEvents[bit].kind;
    a->threshold = threshold_of(ctx, bit);
    a->op = kEvents[bit].op;
    int sources = ((ctx->mail_mask & b) ? SOURCE_MAIL : 0) | ((ctx->trap_mask & b) ? SOURCE_TRAP : 0);
    // On 0 the list code has taken over the alert; on any other result it still belongs to this
    // loop.
    if (add_or_update_alert(ctx, a, sources) != 0) alert_release(a);
  }

  // What is left here are the texts used only during the read: the SMTP server, the mail domain
  // and the two event lists.
  for (char *&t : v.texts) std::free(t);
  cfg_destroy(store);
  return 0;
}

// The file is optional: if it cannot be read, enterprise and product_id keep their values. The
// caller must therefore put a default into enterprise first, which the log line for a rejected OID
// also prints.
void read_product_file(struct alert_context *ctx) {
  std::string path = platform::path(PRODUCT_FILE);
  if (access(path.c_str(), R_OK) != 0) return;
  cfg_ctx *store = cfg_create();
  if (store == nullptr) {
    log_message(1, "Failed to create context for valid ranges in \n");
    return;
  }
  cfg_read_file(store, path.c_str());
  if (const char *oid = cfg_get(store, "product.enterprise-oid"); oid != nullptr) {
    // It becomes part of every trap OID: only an OID's digits and dots.
    if (valid_enterprise(oid)) {
      std::snprintf(ctx->enterprise, sizeof ctx->enterprise, "%s", oid);
    } else {
      log_message(1, "Invalid product.enterprise-oid, using '%s'\n", ctx->enterprise);
    }
  }
  if (const char *id = cfg_get(store, "product.id"); id != nullptr) {
    log_message(4, "product.id '%s'\n", id);
    std::free(ctx->product_id);
    ctx->product_id = strdup(id);
  }
  cfg_destroy(store);
}

// Returns 0 when the file is missing or holds no number; Linux numbers interfaces from 1, so 0
// cannot be mistaken for a real one.
int32_t read_ifindex(const char *name) {
  char fixed[96];
  std::snprintf(fixed, sizeof fixed, "/sys/class/net/%s/ifindex", name);
  std::string path = platform::path(fixed);
  FILE *f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    log_message(1, "cannot open %s.\n", fixed);
    return 0;
  }
  int index = 0;
  if (std::fscanf(f, "%d", &index) != 1) index = 0;
  std::fclose(f);
  return index;
}

// Prefers br1 and falls back to br0. A bridge without an IP address leaves both texts unset, the
// MAC included.
void read_device_address(struct alert_context *ctx) {
  ifi_get_all_ip();
  interface_record *bridge = ifi_find_by_name("br1");
  if (bridge == nullptr) bridge = ifi_find_by_name("br0");
  if (bridge == nullptr || list_empty(&bridge->addresses)) return;
  // Valid only because the list was found not empty; on an empty list this would treat the list
  // head as an address record.
  const address_record *first = list_entry(bridge->addresses.next, address_record, link);
  char ip[64] = {}, mac[18] = {};
  if (ifi_ip_ntop(ip, sizeof ip, first) != nullptr) ctx->ip_text = strdup(ip);
  if (ifi_mac_ntop(mac, sizeof mac, bridge->hwaddr) != nullptr) ctx->mac_text = strdup(mac);
}

// Runs before each new read and at shutdown. The pointers are nulled so that it can be repeated,
// and each must be null or heap memory. A new text setting kept in the context has to be added
// here.
void free_settings(struct alert_context *ctx) {
  for (char **t : {&ctx->smtp_host, &ctx->mail_domain, &ctx->mail_from, &ctx->mail_to, &ctx->trap_community,
                   &ctx->trap_manager, &ctx->location, &ctx->read_community, &ctx->device_name}) {
    std::free(*t);
    *t = nullptr;
  }
}
