// URL templates per NAS: the placeholder table loaded from the NAS
// information file, the portal URLs completed with query parameters, the
// request's own values, the expansion of placeholders and the two redirects.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jotter.h"
#include "paramdb_owner.h"
#include "platform/paths.h"
#include "portald.h"
#include "sift.h"

#ifndef PORTALD_WISPR_SCHEMA
#define PORTALD_WISPR_SCHEMA "http://www.example.net/WISPAccessGatewayParam.xsd"
#endif
// Keeps a table of named values for each NAS and turns URL and page templates into finished
// responses by replacing the names with the values. The table is built from the information file
// and given the WAN address; then the portal URLs are extended with parameters that still hold
// placeholders. For each request the per-client rows are reset, filled from the header by
// parse_request_header and from the client record by build_response, which then expands the
// redirect it chose. All clients of an entry share its table, so these steps must not interleave
// between two requests. The WAN address is cached for the whole process.
const char *g_wispr_schema_location = PORTALD_WISPR_SCHEMA;

namespace {

// The key is a printf pattern for the information file; an empty one marks a value set later by
// code. The param is the query parameter with its equals sign; an empty one is never appended to a
// portal URL.
struct row_template {
  const char *name, *key, *param;
};

// Table order matters: complete_uam_urls appends parameters in this order.
const row_template kRows[kPlaceholderRows] = {
    {"%aaaifc", "aaa.%d.devname", ""},
    {"%nasifc", "aaa.nas.%d.devname", "nasifc="},
    {"%brport", "aaa.nas.%d.devname", "brport="},
    {"%nasip", "aaa.nas.%d.ip", "nasip="},
    {"%lanip", "aaa.nas.%d.ip", "lanip="},
    {"%nasid", "aaa.nas.%d.identifier", "nasid="},
    {"%naslocation", "aaa.nas.%d.properties.location", ""},
    {"%naslocationac", "aaa.nas.%d.properties.location.ac", ""},
    {"%naslocationcc", "aaa.nas.%d.properties.location.cc", ""},
    {"%naslocationisocc", "aaa.nas.%d.properties.location.isocc", ""},
    {"%naslocationnetwork", "aaa.nas.%d.properties.location.network", ""},
    {"%nasoperator", "aaa.nas.%d.properties.operator", ""},
    {"%wanport", "", "wanport="},
    {"%sslport", "", "sslport="},
    {"%wanip", "", "wanip="},
    {"%clientip", "", "clientip="},
    {"%clientlang", "", "clientlang="},
    {"%lang", "", "lang="},
    {"%clientmac", "", "clientmac="},
    {"%mac", "", "mac="},
    {"%clienturl", "", "clienturl="},
    {"%ourl", "", "ourl="},
    {"%clientproxy", "", "clientproxy="},
    {"%ipassabort", "aaa.uam.%d.ipass.aborturl", ""},
    {"%ipasslogin", "aaa.uam.%d.ipass.loginurl", ""},
    {"%ipassstatus", "aaa.uam.%d.ipass.status", ""},
    {"%uamredir", "aaa.uam.%d.redirecturl", ""},
    {"%uamlogin", "aaa.uam.%d.loginurl", ""},
    {"%uamstatus", "aaa.uam.%d.statusurl", ""},
    {"%uamlogoff", "aaa.uam.%d.logoffurl", ""},
};

// Values that belong to one client. A row missing here would carry its value over into the next
// client's redirect.
const char *const kRequestRows[] = {"%brport", "%clientip", "%clientlang", "%lang", "%clientmac",
                                    "%mac", "%clienturl", "%ourl", "%clientproxy"};

// These values may hold characters such as & or /, which would break up the query string they are
// put into. set_placeholder encodes them, so callers pass them raw; an encoded %2f would become
// %252f.
bool url_encoded(const char *name) {
  static const char *const kEncoded[] = {"%nasid", "%clientlang", "%clienturl", "%ourl", "%lang"};
  for (const char *n : kEncoded)
    if (strcasecmp(n, name) == 0) return true;
  return false;
}

// Compares the whole length, ignoring case, so %naslocation does not match %naslocationcc. The
// name need not be terminated, which lets expand look it up in the middle of a text.
placeholder_row *find_row(const char *name, size_t len, const placeholder_table *table) {
  for (const placeholder_row *r = table; r->name != nullptr; ++r)
    if (std::strlen(r->name) == len && strncasecmp(r->name, name, len) == 0) return const_cast<placeholder_row *>(r);
  return nullptr;
}

// A row without a value reads as empty and so counts as not enabled.
bool enabled(const placeholder_table *table) {
  const char *status = lookup_placeholder("%ipassstatus", table);
  return status != nullptr && strcasecmp(status, "enabled") == 0;
}

// Never returns null, so the result can go straight to a %s.
const char *value_or_empty(const char *name, const placeholder_table *table) {
  const char *v = lookup_placeholder(name, table);
  return v != nullptr ? v : "";
}

}  // namespace

// Keeps letters, digits and _ . - ~ and writes any other byte as % and two lower-case hex digits:
// a colon becomes %3a and a space %20.
std::string url_encode(const char *value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned, because a byte such as 0xe9 would be negative as a signed char and its shift
  // no valid index into kHex.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != 0; ++p) {
    unsigned char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns 1 when the value was stored, 0 for an unknown name, a null argument or lack of memory. A
// null value is stored as the empty string.
int set_placeholder(const char *name, const char *value, placeholder_table *table) {
  if (name == nullptr || table == nullptr) {
    log_message(4, "!placeholder || !keys_values\n");
    return 0;
  }
  placeholder_row *row = find_row(name, std::strlen(name), table);
  if (row == nullptr) return 0;
  std::string stored = value == nullptr ? "" : (url_encoded(row->name) ? url_encode(value) : value);
  char *copy = strdup(stored.c_str());
  if (copy == nullptr) return 0;
  // The old text is freed only once the copy exists, so a failed allocation leaves the row as it
  // was, and value may even point at the row's own old text.
  std::free(row->value);
  row->value = copy;
  return 1;
}

// Null means there is no such row; a row without a value gives the empty string. The pointer holds
// only until that row is set again or the table is freed.
const char *lookup_placeholder(const char *name, const placeholder_table *table) {
  if (name == nullptr || table == nullptr) return nullptr;
  const placeholder_row *row = find_row(name, std::strlen(name), table);
  return row != nullptr ? (row->value != nullptr ? row->value : "") : nullptr;
}

// Frees just the values: names, keys and params point into the constant kRows.
void free_placeholder_table(placeholder_table *table) {
  if (table == nullptr) return;
  for (placeholder_row *r = table; r->name != nullptr; ++r) std::free(r->value);
  std::free(table);
}

// Returns null unless authentication is on for NAS 1 and one of its methods is uam. The caller
// owns the table.
placeholder_table *build_placeholder_table(cfg_ctx *info, const char *nas_name) {
  log_message(4, "%s Getting NAS(%s) info\n", PORTALD_TAG, nas_name);
  if (!cfg_get_bool_value(info, 0, "aaa.nas.%d.auth.status", 1)) return nullptr;
  // Methods are numbered from 1 without gaps: if type 1 is something else and type 2 is uam, the
  // loop stops at 2; the first missing number ends the search with null.
  for (int m = 1;; ++m) {
    const char *type = cfg_get(info, "aaa.nas.%d.auth.%d.type", 1, m);
    if (type == nullptr) return nullptr;
    if (strcasecmp(type, "uam") == 0) break;
  }
  // The extra zeroed row has a null name, which ends every walk over the table.
  auto *table = static_cast<placeholder_table *>(std::calloc(kPlaceholderRows + 1, sizeof(placeholder_row)));
  if (table == nullptr) {
    log_message_errno(1, "%s Can not allocate memory for NAS(%s) info entries\n", PORTALD_TAG, nas_name);
    return nullptr;
  }
  // Names go in before any value, because set_placeholder finds its row by name and stops at the
  // first null one.
  for (int i = 0; i < kPlaceholderRows; ++i) {
    table[i].key = kRows[i].key;
    table[i].param = kRows[i].param;
    table[i].name = kRows[i].name;
  }
  for (int i = 0; i < kPlaceholderRows; ++i) {
    const char *value = nullptr;
    if (*kRows[i].key != '\0') {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      value = cfg_get(info, kRows[i].key, 1);
#pragma GCC diagnostic pop
    }
    set_placeholder(kRows[i].name, value, table);
  }
  return table;
}

void complete_uam_urls(placeholder_table *table) {
  static const char *const kUrls[] = {"%uamlogin", "%uamlogoff", "%uamredir", "%uamstatus"};
  for (const char *name : kUrls) {
    const char *value = lookup_placeholder(name, table);
    if (value == nullptr || *value == '\0') continue;
    std::string url = value;
    bool has_query = url.find('?') != std::string::npos;
    for (const placeholder_row *r = table; r->name != nullptr; ++r) {
      // Tests the URL as configured, not the one being built; otherwise clientlang= just appended
      // would hide lang=.
      if (*r->param == '\0' || std::strstr(value, r->param) != nullptr) continue;
      url += has_query ? '&' : '?';
      has_query = true;
      url += r->param;
      url += r->name;
    }
    // Only now may the row change, since value points at its old text until here.
    set_placeholder(name, url.c_str(), table);
  }
}

// Finds the entry in /etc/admitd.conf whose devname begins with the given name and reads the WAN
// device under the same index: a match at aaa.2.devname leads to aaa.2.wan.1.devname. Any failure
// gives eth0.
std::string get_wan_devname(const char *aaa_device) {
  static const char kFn[] = "get_wan_devname";
  log_message(4, "%s [%s] Retrieving WAN device name for AAA device '%s'\n", PORTALD_TAG, kFn, aaa_device);
  cfg_ctx *conf = cfg_create();
  if (conf == nullptr) {
    log_message(1, "%s [%s] Failed to initialize configuration context\n", PORTALD_TAG, kFn);
    return "eth0";
  }
  if (cfg_read_file(conf, platform::path("/etc/admitd.conf").c_str()) < 0) {
    log_message(1, "%s [%s] Failed to read '/etc/admitd.conf'\n", PORTALD_TAG, kFn);
    cfg_destroy(conf);
    return "eth0";
  }
  std::string wan;
  size_t aaa_len = std::strlen(aaa_device);
  {
    // The inner block ends the iterator's owner before the configuration it walks is destroyed.
    paramdb::iterator_owner owner(cfg_create_index_iterator(conf, "aaa", "devname"));
    for (cfg_iterator *it = owner.it; it != nullptr; it = it->next(it)) {
      const char *v = it->value(it);
      if (v == nullptr || std::strncmp(v, aaa_device, aaa_len) != 0) continue;
      const char *w = cfg_get(conf, "aaa.%d.wan.1.devname", it->index(it));
      if (w != nullptr) wan.assign(w, strnlen(w, 16));
      break;
    }
  }
  cfg_destroy(conf);
  if (wan.empty()) {
    wan = "eth0";
    log_message(4, "%s [%s] Failed to determine WAN device from '/etc/admitd.conf'. Using default: %s\n",
                PORTALD_TAG, kFn, wan.c_str());
  }
  log_message(4, "%s [%s] Retrieved WAN device: %s\n", PORTALD_TAG, kFn, wan.c_str());
  return wan;
}

namespace {
// Empty means not known yet. A failed lookup leaves it empty, so the next call tries again.
char g_wan_ip[64];
}

// Makes the next get_wan_ip ask the kernel again, needed after the address or the device has
// changed.
void forget_wan_ip() { g_wan_ip[0] = '\0'; }

// The first success answers all later calls, whatever device they name. The result points to the
// shared buffer and is not the caller's to free; null means the address could not be read.
const char *get_wan_ip(const char *device) {
  static const char kFn[] = "get_wan_ip";
  if (g_wan_ip[0] != '\0') return g_wan_ip;
  if (device == nullptr) device = "eth0";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_message_errno(2, "%s [%s] Failed to open socket\n", PORTALD_TAG, kFn);
    return nullptr;
  }
  log_message(4, "%s [%s] Retrieving IP address for WAN device '%s'...\n", PORTALD_TAG, kFn, device);
  struct ifreq ifr {};
  // One byte less than the field, which the zeroed structure leaves as the terminator.
  std::strncpy(ifr.ifr_name, device, IFNAMSIZ - 1);
  const char *result = nullptr;
  char text[64];
  if (::ioctl(fd, SIOCGIFADDR, &ifr) != 0) {
    log_message_errno(2, "%s [%s] Failed to retrieve WAN IP address\n", PORTALD_TAG, kFn);
  } else if (ifr.ifr_addr.sa_family != AF_INET) {
    log_message(2, "%s [%s] Not supported address family: %u\n", PORTALD_TAG, kFn, ifr.ifr_addr.sa_family);
  } else {
    sockaddr_in sin;
    // Copied out, as reading the generic sockaddr through a sockaddr_in pointer would break the
    // aliasing rules.
    std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    if (inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text) == nullptr) {
      log_message_errno(2, "%s [%s] Failed to convert WAN IP to string\n", PORTALD_TAG, kFn);
    } else {
      log_message(4, "%s [%s] Retrieved WAN IP: %s\n", PORTALD_TAG, kFn, text);
      std::snprintf(g_wan_ip, sizeof g_wan_ip, "%s", text);
      result = g_wan_ip;
    }
  }
  ::close(fd);
  return result;
}

// Leaves an address that is already there alone. When none can be found the row stays empty, and
// expansion then leaves the wanip parameter out.
void set_wan_address(placeholder_table *table, cfg_ctx *info) {
  const char *wanip = lookup_placeholder("%wanip", table);
  if (wanip != nullptr && *wanip != '\0') return;
  const char *aaa = cfg_get(info, "aaa.1.devname");
  std::string wan = aaa != nullptr ? get_wan_devname(aaa) : std::string("eth0");
  const char *ip = get_wan_ip(wan.c_str());
  if (ip != nullptr) set_placeholder("%wanip", ip, table);
}

// Call before parse_request_header for each request. %brport falls back to the NAS interface, and
// build_response replaces it when the client's own bridge port is known.
void reset_request_placeholders(placeholder_table *table) {
  for (const char *name : kRequestRows) set_placeholder(name, nullptr, table);
  std::string nasifc = value_or_empty("%nasifc", table);
  set_placeholder("%brport", nasifc.c_str(), table);
}

void parse_request_header(const char *header, placeholder_table *table, int tls, int proxy_mode) {
  if (header == nullptr || table == nullptr) {
    log_message(4, "null values ?, buf: %p, keys: %p\n", static_cast<const void *>(header),
                static_cast<void *>(table));
    return;
  }
  static const char kSeps[] = "\t\n\r ";
  const char *p = header + std::strspn(header, kSeps);
  p += std::strcspn(p, kSeps);  // the method
  p += std::strspn(p, kSeps);
  const char *target_end = p + std::strcspn(p, kSeps);
  std::string target(p, target_end);
  std::string path;
  bool have_path = false;
  // A path alone has to wait for the Host header; a full URL, or any target in proxy mode, is
  // stored as it stands and Host is then ignored.
  if (proxy_mode == 0 && strncasecmp(target.c_str(), "https://", 8) != 0 &&
      strncasecmp(target.c_str(), "http://", 7) != 0) {
    path = target;
    have_path = true;
  } else {
    set_placeholder("%clienturl", target.c_str(), table);
    set_placeholder("%ourl", target.c_str(), table);
  }
  // Starts at the rest of the request line, which has no colon and is skipped. So is the empty
  // piece between \r and \n, since each step moves on by one character.
  const char *line = target_end;
  while (*line != '\0') {
    const char *end = line + std::strcspn(line, "\r\n");
    std::string text(line, end);
    line = *end != '\0' ? end + 1 : end;
    size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    std::string name = text.substr(0, colon);
    // Split at the first colon only, so a port in the Host value survives.
    std::string raw = text.substr(colon + 1);
    char *v = raw.data();
    char *v_end = str_trim(&v);
    *v_end = '\0';
    if (strcasecmp(name.c_str(), "accept-language") == 0) {
      set_placeholder("%clientlang", v, table);
      set_placeholder("%lang", v, table);
    } else if (strcasecmp(name.c_str(), "host") == 0 && have_path) {
      std::string url = std::string(tls ? "https://" : "http://") + v + path;
      set_placeholder("%clienturl", url.c_str(), table);
      set_placeholder("%ourl", url.c_str(), table);
    }
  }
}

namespace {

// The expansion of the Part of fill_place_holders, writing through a sink
// that refuses pieces that do not fit; *cut tells whether one was refused.
struct sink {
  char *out;
  int size;
  int len = 0;
  bool cut = false;
  // Keeps one byte for the terminator: with size 10 and len 4, five bytes fit and six do not.
  // After one refusal all later pieces are refused too, so the output never has a gap.
  bool add(const char *p, size_t n) {
    if (cut || len + static_cast<long>(n) + 1 > size) {
      cut = true;
      return false;
    }
    std::memcpy(out + len, p, n);
    len += static_cast<int>(n);
    out[len] = '\0';
    return true;
  }
  // Limited to what has been written, so len cannot go below zero.
  void drop(size_t n) {
    len -= static_cast<int>(std::min<size_t>(n, static_cast<size_t>(len)));
    out[len] = '\0';
  }
};

// Copies text in one pass, replacing each placeholder; inserted values are not searched again.
// first may point at the first percent sign, or be null to have it found. Returns the length with
// the terminator, or 0 when nothing was written.
int expand(const placeholder_table *table, const char *text, const char *first, char *out, int size, bool *cut) {
  *cut = false;
  if (out == nullptr || size <= 0) return 0;
  out[0] = '\0';
  if (first == nullptr) first = std::strchr(text, '%');
  size_t text_len = std::strlen(text);
  if (first == nullptr) {
    if (static_cast<long>(text_len) + 1 > size) {
      *cut = true;
      return 0;
    }
    std::memcpy(out, text, text_len + 1);
    return static_cast<int>(text_len) + 1;
  }
  sink s{out, size};
  if (!s.add(text, static_cast<size_t>(first - text))) {
    *cut = true;
    out[0] = '\0';
    return 0;
  }
  const char *pos = first;
  while (pos != nullptr) {
    // A name runs up to the next delimiter. The percent sign is not one, so %nasip%mac is taken as
    // a single unknown name.
    const char *delim = pos + 1 + std::strcspn(pos + 1, ":/?&\r\n");
    size_t name_len = static_cast<size_t>(delim - pos);
    const placeholder_row *row = find_row(pos, name_len, table);
    if (row == nullptr) {
      // Unknown names are copied as they are, which also lets encoded bytes such as %2f through.
      if (!s.add(pos, name_len)) break;
    } else if (row->value == nullptr || *row->value == '\0') {
      // Takes back the parameter in front of an empty value: for &lang=%lang the name has 5
      // characters, and the 6 dropped are &lang=.
      s.drop(name_len + 1);
    } else if (!s.add(row->value, std::strlen(row->value))) {
      break;
    }
    if (*delim == '\0') break;
    const char *next = std::strchr(delim, '%');
    size_t piece = next != nullptr ? static_cast<size_t>(next - delim) : std::strlen(delim);
    if (!s.add(delim, piece)) break;
    pos = next;
  }
  *cut = s.cut;
  return s.len + 1;
}

// A printf into a string of the length it needs.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The first pass only measures. It uses up ap, so the second pass needs the copy made beforehand.
std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

}  // namespace

// For a buffer of fixed size: what does not fit is left out, and the return value does not tell
// so. expand_place_holders is the variant that grows.
int fill_place_holders(const placeholder_table *table, const char *text, const char *first, char *out, int size) {
  bool cut;
  return expand(table, text, first, out, size, &cut);
}

std::string expand_place_holders(const placeholder_table *table, const char *text) {
  // Responses are never cut: start at the header buffer's size and grow
  // until the whole expansion fits.
  std::string out;
  for (int size = kHeaderSize;; size *= 2) {
    out.assign(static_cast<size_t>(size), '\0');
    bool cut;
    int n = expand(table, text, nullptr, out.data(), size, &cut);
    if (!cut) {
      // n counts the terminator, which the string must not contain as a character.
      out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
      return out;
    }
  }
}

// Call after the request has been parsed, as the URLs draw on its values. It adds the client's
// address, MAC and port to the table, then returns the complete HTTP response.
std::string build_response(placeholder_table *table, const client_info *client) {
  sockaddr_in sin{};
  std::memcpy(&sin, client->addr, sizeof sin);
  char ip[INET_ADDRSTRLEN] = "";
  if (sin.sin_family == AF_INET) inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
  set_placeholder("%clientip", ip, table);
  // Six pairs of digits, five colons and the terminator make 18.
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", client->mac[0], client->mac[1], client->mac[2],
                client->mac[3], client->mac[4], client->mac[5]);
  set_placeholder("%clientmac", mac, table);
  set_placeholder("%mac", mac, table);
  if (client->brport[0] != '\0') {
    std::string port(client->brport, strnlen(client->brport, sizeof client->brport));
    set_placeholder("%brport", port.c_str(), table);
  }

  std::string scratch;
  if (!enabled(table)) {
    const char *target = nullptr;
    // The first URL that is set wins, in this order; the logoff URL is the last resort and may be
    // empty.
    for (const char *name : {"%uamredir", "%uamlogin", "%uamstatus"}) {
      const char *v = value_or_empty(name, table);
      if (*v != '\0') {
        target = v;
        break;
      }
    }
    if (target == nullptr) target = value_or_empty("%uamlogoff", table);
    scratch = format(
        "HTTP/1.0 301 Redirect\r\nLocation: %s\r\nExpires: 0\r\nPragma: no-cache\r\nCache-Control: "
        "no-cache\r\nConnection: Close\r\n\r\n<html>\r\n</html>\r\n",
        target);
  } else {
    // Expanded before they go into the page, because < does not end a name: %mac</LoginURL> would
    // be looked up as %mac<. The Location line needs no such step, since a line end follows its
    // URL.
    std::string login = expand_place_holders(table, value_or_empty("%ipasslogin", table));
    std::string abort = expand_place_holders(table, value_or_empty("%ipassabort", table));
    scratch = format(
        "HTTP/1.0 302 Redirect\r\n"
        "Location: %s\r\n"
        "Expires: 0\r\n"
        "Pragma: no-cache\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: Close\r\n"
        "\r\n"
        "<html>\r\n"
        "<!--\r\n"
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
        "<WISPAccessGatewayParam xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:noNamespaceLocation=\"%s\">\r\n"
        "  <Redirect>\r\n"
        "    <AccessProcedure>1.0</AccessProcedure>\r\n"
        "    <AccessLocation>isocc=%s,cc=%s,ac=%s,network=%s</AccessLocation>\r\n"
        "    <LocationName>%s,%s</LocationName>\r\n"
        "    <LoginURL>%s</LoginURL>\r\n"
        "    <AbortLoginURL>%s</AbortLoginURL>\r\n"
        "    <MessageType>100</MessageType>\r\n"
        "    <ResponseCode>0</ResponseCode>\r\n"
        "  </Redirect>\r\n"
        "</WISPAccessGatewayParam>\r\n"
        "-->\r\n"
        "</html>\r\n",
        value_or_empty("%uamlogin", table), g_wispr_schema_location, value_or_empty("%naslocationisocc", table),
        value_or_empty("%naslocationcc", table), value_or_empty("%naslocationac", table),
        value_or_empty("%naslocationnetwork", table), value_or_empty("%nasoperator", table),
        value_or_empty("%naslocation", table), login.c_str(), abort.c_str());
  }
  // Fills in the placeholders that the chosen portal URL still carries.
  return expand_place_holders(table, scratch.c_str());
}
