// The statistics the server requests: resolution of their OID texts after
// each reply, the internal "qrux." names answered from the radio driver and
// /proc/net/wireless, and the statistics block of regular heartbeats.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <linux/wireless.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent.h"
#include "helm_xml.h"
#include "jotter.h"
#include "platform/paths.h"

// The radio driver's private request for its associated stations.
#define IEEE80211_IOCTL_STA_INFO (SIOCDEVPRIVATE + 6)
// Serves as the allocation size, the length offered to the driver and the cap on the length it
// reports. The request's length field has 16 bits, so this must stay below 65536.
#define STATION_BUFFER_SIZE 24576
// The record walks stop when fewer bytes than this are left, which keeps the reads of the length
// and of the address at bytes 14 to 19 inside the data.
#define STATION_RECORD_MIN 120

namespace {

int read_wcl_level(const char *rest, char *value, size_t size);
int read_wcl_link(const char *rest, char *value, size_t size);
int read_wcl_ap(const char *rest, char *value, size_t size);
int read_apc_count(const char *rest, char *value, size_t size);
int read_apc_mesh(const char *rest, char *value, size_t size);
int read_apc_macs(const char *rest, char *value, size_t size);

// A reader receives the text after the prefix, which is an interface index, and returns 0 with the
// value filled in or -1 for no value.
struct internal_stat {
  const char *prefix;
  int (*read)(const char *rest, char *value, size_t size);
};

// Compared case-insensitively, in this order.
const internal_stat kInternal[] = {
    {"qrux.wcl.1.", read_wcl_level}, {"qrux.wcl.2.", read_wcl_link}, {"qrux.wcl.3.", read_wcl_ap},
    {"qrux.apc.1.", read_apc_count}, {"qrux.apc.2.", read_apc_mesh}, {"qrux.apc.3.", read_apc_macs},
};

// snprintf returns the length it needed, so a result equal to size already means that the text was
// cut: nine characters do not fit in nine bytes.
bool put(char *value, size_t size, const char *text) {
  int n = std::snprintf(value, size, "%s", text);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// read_proc_wireless delivers link, level and noise in that order, hence index 1 here and index 0
// in read_wcl_link.
int read_wcl_level(const char *rest, char *value, size_t size) {
  char fields[3][10];
  if (read_proc_wireless(rest, fields) != 0) return -1;
  return put(value, size, fields[1]) ? 0 : -1;
}

int read_wcl_link(const char *rest, char *value, size_t size) {
  char fields[3][10];
  if (read_proc_wireless(rest, fields) != 0) return -1;
  return put(value, size, fields[0]) ? 0 : -1;
}

int read_wcl_ap(const char *rest, char *value, size_t size) { return get_bssid(rest, value, size); }

int read_apc_count(const char *rest, char *value, size_t size) {
  std::vector<unsigned char> buffer(STATION_BUFFER_SIZE);
  int n = get_station_info(rest, buffer.data());
  if (n < 0) return -1;
  return std::snprintf(value, size, "%d", count_connected_clients(buffer.data(), n)) > 0 ? 0 : -1;
}

// Always fails, so the statistics block gets no line for these names.
int read_apc_mesh(const char *, char *, size_t) {
  log_message(2, "MESH support is not compiled, qrux.apc.2.* keys are ignored.\n");
  return -1;
}

int read_apc_macs(const char *rest, char *value, size_t size) {
  std::vector<unsigned char> buffer(STATION_BUFFER_SIZE);
  int n = get_station_info(rest, buffer.data());
  if (n < 0) return -1;
  // pseudo_get_connected_clients appends after the existing text, so the value must start as an
  // empty string. With no stations it stays empty and still counts as a success.
  value[0] = '\0';
  pseudo_get_connected_clients(buffer.data(), n, value, size);
  return 0;
}

// The interface name of an index text, for the readers.
bool name_of(const char *index_text, char *name) {
  int index = parse_ifindex(index_text);
  if (index < 0) {
    log_message(1, "Failed getting interface index: %s\n", index_text);
    return false;
  }
  if (ifindex_to_name(index, name) != 0) {
    log_message(1, "Failed getting interface by index: %d\n", index);
    return false;
  }
  return true;
}

// The kernel marks freshly updated readings in /proc/net/wireless with a trailing dot, so "-56."
// becomes "-56".
void strip_dot(char *field) {
  size_t n = std::strlen(field);
  if (n > 0 && field[n - 1] == '.') field[n - 1] = '\0';
}

// Copies the result of escape_xml into a string and frees it, so callers have nothing to release.
// A null result becomes an empty string.
std::string escaped(const char *text) {
  char *e = escape_xml(text, nullptr);
  std::string out = e != nullptr ? e : "";
  std::free(e);
  return out;
}

void write_stat_line(FILE *f, const char *id, const char *value) {
  // The id is the server's and the value the agent's text: either may hold
  // markup (a system contact such as "Me <me@example.org>").
  std::fprintf(f, "\t\t<stat id=\"%s\">%s</stat>\n", escaped(id).c_str(), escaped(value).c_str());
}

}  // namespace

// The link is initialised at once so that stat_free can unlink an entry that was never put on a
// list.
stat_entry *stat_alloc(void) {
  auto *e = static_cast<stat_entry *>(std::calloc(1, sizeof(stat_entry)));
  if (e != nullptr) list_init(&e->link);
  return e;
}

// Unlinks the entry before freeing it, so it may be called on an entry that is still in the list,
// as stats_clear and resolve_requested_stats do.
void stat_free(stat_entry *e) {
  if (e == nullptr) return;
  list_del_init(&e->link);
  std::free(e->id);
  std::free(e->desc);
  std::free(e->oid);
  std::free(e->expanded);
  std::free(e);
}

void stats_clear(agent_context *ctx) {
  // A null next means that the list head is still zeroed and was never initialised, so there is
  // nothing to walk.
  if (ctx->stats.next == nullptr) return;
  while (!list_empty(&ctx->stats)) stat_free(list_entry(ctx->stats.next, stat_entry, link));
}

int is_internal_stat_name(const char *text) { return text != nullptr && strncasecmp(text, "qrux.", 5) == 0; }

// Sorts each requested entry into SNMP or internal and removes those that are neither, so
// qrux_statistics_query meets only resolved entries. It runs after each reply that requests
// statistics and once at SNMP set-up.
void resolve_requested_stats(agent_context *ctx) {
  list_node *n = ctx->stats.next;
  while (n != &ctx->stats) {
    auto *e = list_entry(n, stat_entry, link);
    // Step on before the entry is handled, because stat_free may release it below.
    n = n->next;
    char expanded[SNMP_OID_TEXT_SIZE];
    bool fits = expand_oid_macros(e->oid, expanded) == 0;
    qrux_set_string(&e->expanded, expanded);
    // The length goes in as the capacity of the name array and is passed by address, so it has to
    // be set again for each entry.
    e->name_length = sizeof e->name / sizeof e->name[0];
    // The SNMP parser has the first say; a "qrux." name is treated as internal only after the
    // parser has refused it. A text whose macros did not expand skips both tests and is dropped.
    if (fits && snmp_read_oid(expanded, e->name, &e->name_length)) {
      e->kind = STAT_SNMP;
      log_message(4, "oid '%s' parsed ok.\n", e->oid);
    } else if (fits && is_internal_stat_name(expanded)) {
      e->kind = STAT_INTERNAL;
      e->name_length = 0;
      log_message(4, "internal qrux oid '%s' parsed ok.\n", e->oid);
    } else {
      log_message(4, "whatever : %s:%s - ignoring.. \n", e->desc != nullptr ? e->desc : "", e->oid);
      stat_free(e);
    }
  }
}

// The first matching prefix decides, and its reader's failure is final. For "qrux.wcl.2.4" the
// 11-character prefix "qrux.wcl.2." matches and read_wcl_link gets "4".
int query_internal_stat(const char *name, char *value, size_t size) {
  for (const internal_stat &s : kInternal) {
    size_t len = std::strlen(s.prefix);
    if (strncasecmp(name, s.prefix, len) == 0) return s.read(name + len, value, size);
  }
  return -1;
}

// Accepts digits only, with a value from 1 to 2147483647; signs, blanks, "0" and the empty text
// give -1. Leading zeros are allowed, so "007" is 7. The limit is tested after each digit, so v
// cannot overflow however long the text is.
int parse_ifindex(const char *text) {
  if (text == nullptr || *text == '\0') return -1;
  long long v = 0;  // wider than an int on every target (long is 32 bits on some)
  for (const char *p = text; *p != '\0'; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
    v = v * 10 + (*p - '0');
    if (v > 0x7fffffff) return -1;
  }
  return v >= 1 ? static_cast<int>(v) : -1;
}

// One unconnected socket, kept for the life of the process, is the handle for the interface
// ioctls. Callers must not close it. After a failure fd stays negative, so the next call tries
// again.
int get_inet_socket(void) {
  static int fd = -1;
  if (fd < 0) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd;
}

// The name buffer must hold IFNAMSIZ bytes, as the whole field is copied and its last byte is set
// to the terminator.
int ifindex_to_name(int index, char *name) {
  int fd = get_inet_socket();
  if (fd < 0) {
    log_message_errno(4, "Failed to get inet socket.\n");
    return -1;
  }
  struct ifreq r;
  std::memset(&r, 0, sizeof r);
  r.ifr_ifindex = index;
  if (ioctl(fd, SIOCGIFNAME, &r) != 0) {
    log_message_errno(4, "Failed ioctl(SIOCGIFNAME).\n");
    return -1;
  }
  std::memcpy(name, r.ifr_name, IFNAMSIZ);
  name[IFNAMSIZ - 1] = '\0';
  return 0;
}

// Finds the interface's line and fills fields with link, level and noise. On -1 the fields are
// left untouched, so callers must not read them.
int read_proc_wireless(const char *index_text, char fields[3][10]) {
  char ifname[IFNAMSIZ];
  if (!name_of(index_text, ifname)) return -1;
  FILE *f = std::fopen(platform::path("/proc/net/wireless").c_str(), "r");
  if (f == nullptr) {
    log_message_errno(4, "Failed to open /proc/net/wireless\n");
    return -1;
  }
  char line[512];
  int found = -1;
  // Skips the two heading lines of the file.
  for (int i = 0; i < 2 && std::fgets(line, sizeof line, f) != nullptr; ++i) {
  }
  while (found != 0 && std::fgets(line, sizeof line, f) != nullptr) {
    char name[32];
    char link[10], level[10], noise[10];
    // The status column is read by %*s, which does not count, so a full match is 4. From "wlan0:
    // 0000 54. -56. -256" come "wlan0", "54.", "-56." and "-256". The width of 9 leaves room for
    // the terminator in the 10-byte fields.
    if (std::sscanf(line, " %31[^:]: %*s %9s %9s %9s", name, link, level, noise) != 4) continue;
    if (std::strcmp(name, ifname) != 0) continue;
    strip_dot(link);
    strip_dot(level);
    strip_dot(noise);
    std::memcpy(fields[0], link, sizeof link);
    std::memcpy(fields[1], level, sizeof level);
    std::memcpy(fields[2], noise, sizeof noise);
    found = 0;
  }
  std::fclose(f);
  return found;
}

int get_bssid(const char *index_text, char *value, size_t size) {
  char ifname[IFNAMSIZ];
  if (!name_of(index_text, ifname)) return -1;
  int fd = get_inet_socket();
  if (fd < 0) {
    log_message_errno(4, "Failed to get inet socket (get bssid).\n");
    return -1;
  }
  struct iwreq r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.ifr_name, ifname, IFNAMSIZ);
  if (ioctl(fd, SIOCGIWAP, &r) != 0) {
    log_message_errno(4, "Failed ioctl(SIOCGIWAP).\n");
    return -1;
  }
  const auto *m = reinterpret_cast<const unsigned char *>(r.u.ap_addr.sa_data);
  // The text is always 18 characters, with a space after the last byte too, so value needs at
  // least 19 bytes.
  int n = std::snprintf(value, size, "%02X %02X %02X %02X %02X %02X ", m[0], m[1], m[2], m[3], m[4], m[5]);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// Returns the number of bytes filled in, or -1. No size is passed, so the buffer must hold
// STATION_BUFFER_SIZE bytes.
int get_station_info(const char *index_text, unsigned char *buffer) {
  char ifname[IFNAMSIZ];
  if (!name_of(index_text, ifname)) return -1;
  int fd = get_inet_socket();
  if (fd < 0) {
    log_message_errno(4, "Failed to get inet socket (get clients).\n");
    return -1;
  }
  struct iwreq r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.ifr_name, ifname, IFNAMSIZ);
  r.u.data.pointer = buffer;
  r.u.data.length = STATION_BUFFER_SIZE;
  if (ioctl(fd, IEEE80211_IOCTL_STA_INFO, &r) != 0) {
    log_message_errno(4, "Failed ioctl(IEEE80211_IOCTL_STA_INFO).\n");
    return -1;
  }
  return r.u.data.length <= STATION_BUFFER_SIZE ? static_cast<int>(r.u.data.length) : STATION_BUFFER_SIZE;
}

// Each record starts with its own 16-bit length, which leads to the next one. With 400 bytes and
// two records of 150, left goes from 400 to 250 to 100, which is below the minimum, and the count
// is 2. A length beyond the remaining bytes makes left negative, which also ends the walk, so left
// must stay signed.
int count_connected_clients(const unsigned char *buffer, int length) {
  int count = 0;
  long left = length;
  const unsigned char *p = buffer;
  while (left >= STATION_RECORD_MIN) {
    uint16_t record;
    // Copied bytewise because records of odd length would leave p unaligned for a 16-bit read.
    std::memcpy(&record, p, 2);
    // A zero length would never advance p, and the loop would not end.
    if (record == 0) break;
    ++count;
    p += record;
    left -= record;
  }
  return count;
}

// Walks the records as count_connected_clients does, but appends each station's address to value,
// which must already be a terminated string. Returns the number of addresses written, which can be
// lower than the number of stations.
int pseudo_get_connected_clients(const unsigned char *buffer, int length, char *value, size_t size) {
  int count = 0;
  long left = length;
  const unsigned char *p = buffer;
  size_t used = std::strlen(value);
  while (left >= STATION_RECORD_MIN) {
    uint16_t record;
    std::memcpy(&record, p, 2);
    if (record == 0) break;
    const unsigned char *m = p + 14;
    // Each address takes 12 hex digits and a space, and one more byte is needed for the
    // terminator. With a size of 40, three addresses fill 39 characters and the fourth is refused.
    if (used + 13 >= size) {
      log_message(2, "[%s] Not enough buffer space for all MACs; skipping\n", "pseudo_get_connected_clients");
      break;
    }
    std::snprintf(value + used, size - used, "%02X%02X%02X%02X%02X%02X ", m[0], m[1], m[2], m[3], m[4], m[5]);
    used += 13;
    ++count;
    p += record;
    left -= record;
  }
  return count;
}

void qrux_statistics_query(agent_context *ctx) {
  struct timeval start, end;
  gettimeofday(&start, nullptr);
  // With SNMP switched off but a template present, the block is still written; it then holds
  // internal statistics only.
  bool snmp_allowed = ctx->snmp_enabled != 0 && ctx->snmp_template != nullptr;
  // Append mode keeps what the file already holds.
  FILE *f = std::fopen(platform::path(QRUX_OPTIONAL_FILE).c_str(), "a");
  // Internal statistics depend on this session as well: without a template, or if the open fails,
  // no block is written at all.
  netsnmp_session *session = ctx->snmp_template != nullptr ? snmp_open(ctx->snmp_template) : nullptr;
  if (f != nullptr && session != nullptr) {
    std::fputs("\t<statistics>\r\n", f);
    std::vector<char> value(SNMP_VALUE_TEXT_SIZE);
    for (list_node *n = ctx->stats.next; n != &ctx->stats; n = n->next) {
      auto *e = list_entry(n, stat_entry, link);
      // The buffer is shared by all entries, so the previous value is cleared first.
      value[0] = '\0';
      if (e->kind == STAT_INTERNAL) {
        if (query_internal_stat(e->expanded, value.data(), value.size()) == 0) {
          write_stat_line(f, e->id, value.data());
        } else {
          // A statistic that cannot be read is logged and gets no line; the others are still
          // written.
          log_message(1, "failed to get '%s' oid\n", e->oid);
        }
      } else if (e->kind == STAT_SNMP && snmp_allowed) {
        if (snmp_get(session, e->name, e->name_length, value.data(), value.size()) == 0) {
          write_stat_line(f, e->id, value.data());
        } else {
          log_message(1, "failed to get '%s' oid\n", e->oid);
        }
      } else if (e->kind == STAT_SNMP) {
        log_message(4, "ignoring: '%s' ...\n", e->oid);
      }
    }
    std::fputs("\t</statistics>\n", f);
    log_message(4, "===== %s called.\n", "qrux_statistics_query");
  }
  // The file and the session can fail to open independently, so each is released on its own
  // condition.
  if (session != nullptr) snmp_close(session);
  if (f != nullptr) std::fclose(f);
  gettimeofday(&end, nullptr);
  // The microsecond part may be negative and is made up for by the seconds: from 10.900000 to
  // 11.150000 it is 1000 - 750 = 250 ms.
  long ms = (end.tv_sec - start.tv_sec) * 1000L + (end.tv_usec - start.tv_usec) / 1000L;
  log_message(4, "spent: %ldms in snmp query.\n", ms);
}
