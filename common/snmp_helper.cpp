/*
 * Sets up the SNMP library, forwards its log messages to the program's own log, and turns an OID
 * text and an open session into a value text. Library directories and output options must be set
 * before values are read, because printing depends on that global state. Macro expansion replaces
 * interface names with kernel indexes and produces text only; snmp_get takes an OID already in
 * numeric form. The session template supplies the peer, version and community for opening a
 * session and owns its two strings until it is freed.
 */
#include "snmp_helper.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "jotter.h"
#include "platform/paths.h"

namespace {

// Pairs a macro prefix with the function that expands what follows it. expand gets the text after
// the prefix, closing parenthesis included, and returns 0 when output is filled.
struct Macro {
  std::string_view prefix;
  int (*expand)(const char *text, char *output, size_t size);
};

// Searched in this order.
constexpr Macro kMacros[] = {
    {"$if_index(", get_ifindex},
    {"$(", get_ifindex},
};

// A piece of an OID text after expansion: the index text for a macro that
// resolves, the piece itself otherwise.
std::string expand_piece(std::string_view piece) {
  // Ordinary pieces leave here without a table search, as every macro starts with a dollar sign.
  if (piece.empty() || piece.front() != '$') return std::string(piece);
  for (const Macro &m : kMacros) {
    if (piece.substr(0, m.prefix.size()) != m.prefix) continue;
    std::string rest(piece.substr(m.prefix.size()));
    char index[32];
    // With index 5 for br0, "$(br0)" becomes "5". Anything after the closing parenthesis is
    // dropped when the macro resolves.
    if (m.expand(rest.c_str(), index, sizeof index) == 0) return index;
    break;
  }
  return std::string(piece);
}

}  // namespace

extern "C" {

// --- library set-up ----------------------------------------------------------

void snmp_library_init(const char *application) {
  // The library reads its configuration and MIB files and writes its
  // persistent state in fixed directories; in the host profile these are the
  // staged root's, never this machine's /etc/snmp or /var/lib/snmp.
  set_configuration_directory(platform::path("/etc/snmp").c_str());
  set_persistent_directory(platform::path("/var/lib/snmp").c_str());
  netsnmp_set_mib_directory(platform::path("/usr/share/snmp/mibs").c_str());
  // Must come last: init_snmp reads the configuration, so directories set after it would be too
  // late for that.
  init_snmp(application);
}

void snmp_set_output_options(void) {
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_QUICK_PRINT, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PRINT_UNITS, 1);
  // This flips the option instead of setting it, so a second call would undo the first, unlike the
  // two calls above.
  netsnmp_ds_toggle_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NUMERIC_TIMETICKS);
}

// --- log bridge ------------------------------------------------------------------

int snmp_log_level_of(int priority) {
  // Lower numbers are more severe in syslog, so this takes emergency, alert and critical together.
  if (priority <= LOG_CRIT) return 0;
  if (priority == LOG_ERR) return 1;
  if (priority == LOG_WARNING) return 2;
  if (priority == LOG_NOTICE || priority == LOG_INFO) return 3;
  return 4;
}

int snmp_log_bridge(netsnmp_log_handler *handler, int priority, const char *message) {
  (void)handler;
  // The message may contain percent signs, so it is passed as an argument and not as the format.
  if (message != nullptr) log_message(snmp_log_level_of(priority), "%s", message);
  return 0;
}

netsnmp_log_handler *snmp_log_bridge_register(void) {
  netsnmp_log_handler *handler = netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
  if (handler == nullptr) return nullptr;
  // The handler covers a range of priorities: registration gave the debug end, and pri_max extends
  // it to the most severe.
  handler->pri_max = LOG_EMERG;
  handler->handler = snmp_log_bridge;
  return handler;
}

void snmp_log_bridge_unregister(netsnmp_log_handler *handler) {
  if (handler != nullptr) netsnmp_remove_loghandler(handler);
}

// --- OID macros --------------------------------------------------------------------

int get_ifindex(const char *text, char *output, size_t size) {
  if (text == nullptr || output == nullptr || size == 0) return -1;
  const char *paren = std::strchr(text, ')');
  if (paren == nullptr) return -1;
  // The name is what stands before the parenthesis: "br0)" gives length 3. An empty name passes
  // this check and is left to the kernel.
  size_t length = static_cast<size_t>(paren - text);
  if (length > SNMP_IFNAME_MAX) {
    // Cut to the kernel's limit the name would ask for another interface.
    log_message(1, "%s: interface name '%.*s' is longer than %d characters\n", "get_ifindex",
                static_cast<int>(length), text, SNMP_IFNAME_MAX);
    return -1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  struct ifreq request;
  std::memset(&request, 0, sizeof request);
  // The zeroed request terminates the name, as at most 15 of the 16 bytes are copied.
  std::memcpy(request.ifr_name, text, length);
  int rc = ioctl(fd, SIOCGIFINDEX, &request);
  // Logged before close, which could overwrite errno.
  if (rc < 0) log_message_errno(1, "%s ioctl on '%s'\n", "get_ifindex", text);
  close(fd);
  if (rc < 0) return -1;
  int n = std::snprintf(output, size, "%d", request.ifr_ifindex);
  // snprintf returns the length it needed, so a result equal to size or larger means the number
  // was cut.
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

int expand_oid_macros(const char *oid_text, char *output) {
  if (output == nullptr) return -1;
  // Cleared first so that each later failure leaves an empty string; a null OID text also gives an
  // empty string, but with success.
  output[0] = '\0';
  if (oid_text == nullptr) return 0;
  std::string_view text(oid_text);
  std::string out;
  if (!text.empty() && text.front() == '.') out.push_back('.');
  size_t pos = 0;
  // The bound is inclusive so that the last piece, which has no dot after it, ends at text.size()
  // and moves pos past it.
  while (pos <= text.size()) {
    size_t dot = text.find('.', pos);
    if (dot == std::string_view::npos) dot = text.size();
    std::string_view piece = text.substr(pos, dot - pos);
    pos = dot + 1;
    if (piece.empty()) continue;
    out += expand_piece(piece);
    out.push_back('.');
    if (out.size() > SNMP_OID_TEXT_SIZE) break;  // already too long: no need to go on
  }
  // Each piece was followed by a dot, so one is surplus. With index 5 for br0, ".1.3.$(br0).2" is
  // built as ".1.3.5.2." and ends as ".1.3.5.2".
  if (!out.empty()) out.pop_back();
  // 1023 characters still fit with their terminator; 1024 do not.
  if (out.size() >= SNMP_OID_TEXT_SIZE) {
    log_message(1, "OID text '%.64s...' does not fit %d bytes once expanded\n", oid_text, SNMP_OID_TEXT_SIZE);
    return -1;
  }
  std::memcpy(output, out.c_str(), out.size() + 1);
  return 0;
}

// --- session template and GET ---------------------------------------------------------

int resolve_ipv4_address(const char *host, char *output) {
  if (host == nullptr || output == nullptr) return -1;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo *result = nullptr;
  int rc = EAI_AGAIN;
  // Only EAI_AGAIN repeats the lookup, without a pause; success or another error ends the loop at
  // once.
  for (int attempt = 0; attempt < 5 && rc == EAI_AGAIN; ++attempt) rc = getaddrinfo(host, nullptr, &hints, &result);
  if (rc != 0) {
    log_message(2, "Cannot resolve '%s', error: %s'\n", host, gai_strerror(rc));
    return -1;
  }
  int status = -1;
  if (result->ai_family != AF_INET) {
    log_message(1, "Unknown address family type: %d\n", result->ai_family);
  } else {
    const auto *in = reinterpret_cast<const struct sockaddr_in *>(result->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, output, INET_ADDRSTRLEN) != nullptr) {
      status = 0;
    } else {
      log_message(1, "inet_ntop() failed.\n");
    }
  }
  // Reached only after a successful lookup, so result is set, and both the failing and the good
  // branch release it.
  freeaddrinfo(result);
  return status;
}

netsnmp_session *snmp_session_template_new(const char *community) {
  auto *session = static_cast<netsnmp_session *>(std::calloc(1, sizeof(netsnmp_session)));
  if (session == nullptr) return nullptr;
  snmp_sess_init(session);
  char address[INET_ADDRSTRLEN];
  // A failed lookup is not fatal, as the loopback address serves as the peer.
  if (resolve_ipv4_address("localhost", address) != 0) std::strcpy(address, "127.0.0.1");
  session->peername = strdup(address);
  session->version = SNMP_VERSION_1;
  const char *text = community != nullptr ? community : "";
  session->community = reinterpret_cast<u_char *>(strdup(text));
  session->community_len = std::strlen(text);
  // Either strdup may have failed; the free function copes with a half-filled template because
  // free accepts null.
  if (session->peername == nullptr || session->community == nullptr) {
    snmp_session_template_free(session);
    return nullptr;
  }
  return session;
}

// Frees only what snmp_session_template_new allocated, so both strings must remain heap memory if
// a caller replaces them.
void snmp_session_template_free(netsnmp_session *session) {
  if (session == nullptr) return;
  std::free(session->peername);
  std::free(session->community);
  std::free(session);
}

int snmp_get(netsnmp_session *session, const oid *name, size_t length, char *value, size_t size) {
  if (session == nullptr || name == nullptr || value == nullptr || size == 0) return -1;
  netsnmp_pdu *request = snmp_pdu_create(SNMP_MSG_GET);
  if (request == nullptr) return -1;
  snmp_add_null_var(request, name, length);
  netsnmp_pdu *response = nullptr;
  // The library takes over the request here, so this function frees only the response.
  int status = snmp_synch_response(session, request, &response);
  int result = -1;
  if (status == STAT_SUCCESS && response != nullptr) {
    if (response->errstat == SNMP_ERR_NOERROR && response->variables != nullptr) {
      const netsnmp_variable_list *var = response->variables;
      // A negative result means the printed value did not fit; the buffer is then emptied so that
      // no partial value is used.
      if (snprint_value(value, size, var->name, var->name_length, var) >= 0) {
        result = 0;
      } else {
        value[0] = '\0';
        log_message(1, "value of the OID does not fit %zu bytes\n", size);
      }
    } else {
      std::fprintf(stderr, "Error in packet\nReason: %s\n", snmp_errstring(static_cast<int>(response->errstat)));
      if (response->errindex != 0) {
        std::fprintf(stderr, "Failed object: ");
        const netsnmp_variable_list *var = response->variables;
        // errindex counts from 1: for 2 the loop takes one step and stops at the second variable.
        // An index beyond the list ends at null and prints no OID.
        for (long i = 1; var != nullptr && i != response->errindex; ++i) var = var->next_variable;
        if (var != nullptr) fprint_objid(stderr, var->name, var->name_length);
        std::fprintf(stderr, "\n");
      }
    }
  } else if (status == STAT_TIMEOUT) {
    log_message(4, "Timeout: No Response from %s.\n", session->peername);
  }
  if (response != nullptr) snmp_free_pdu(response);
  return result;
}

}  // extern "C"
