// Checks of the CGI request and the session, headers and the page table.
#include "front.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pages.h"
#include "platform/paths.h"

namespace {

// Answers one web request for a status page, or one call from a shell. cgi_main checks the
// gateway, method and body, query, cookie and session in that order, and send_error_reply ends the
// process at the first failure, so each step may rely on the ones before it. The query text is
// then split into options, whose strings are heap copies owned until free_query, and find_page
// picks the handler from page_table. shell_main uses the same parser and table without the request
// checks.
constexpr const char *kSessions = "/tmp/sessions";
constexpr long kSessionSeconds = 3600;
constexpr size_t kPathMax = 4095;

const char *env(const char *name) { return std::getenv(name); }
bool set_nonempty(const char *name) {
  const char *v = env(name);
  return v != nullptr && v[0] != '\0';
}

long monotonic_seconds() {
  // Session files carry their modification time on this clock and not as calendar time, so setting
  // the system date neither ends nor extends a session.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec);
}

// A body is announced by a CONTENT_LENGTH above 0 (web servers set "0" for a
// request without one) or by any text that is not a length.
bool has_body() {
  const char *length = env("CONTENT_LENGTH");
  if (length == nullptr || length[0] == '\0') return false;
  // The first character that is not '0' decides. "0" and "000" mean no body, while "12", "-1" and
  // " 0" count as one.
  for (const char *p = length; *p != '\0'; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return true;
    if (*p != '0') return true;
  }
  return false;
}

}  // namespace

// Row 0 has to stay the default page, because find_page returns it when nothing matches, and the
// null name ends the search loop.
const page_entry page_table[] = {
    {"default", page_default},   {"netstats", page_netstats}, {"radiostats", page_radiostats},
    {"dhcpleases", page_dhcpleases}, {"status", page_status}, {"allstats", page_allstats},
    {"ethstats", page_ethstats}, {"vexlink", page_vexlink},   {"ptp", page_ptp},
    {"graphs", page_graphs},     {"countries", page_countries}, {"channels", page_channels},
    {"product", page_product},   {nullptr, nullptr},
};

void send_error_reply(int code, const char *message) {
  // A CGI program sets the HTTP status through this Status header; the web server turns it into
  // the response line.
  std::printf("Status: %d %s\r\n", code, message);
  std::printf("Content-Type: text/plain\r\n");
  std::printf("Connection: close\r\n\r\n");
  std::printf("%s Aborted.\n", message);
  std::fflush(stdout);
  std::exit(1);
}

// The old contents of options are overwritten without being freed, so it must not own strings on
// entry. The first value of a key wins, and empty values and unknown keys are skipped:
// "page=ptp&devname=&cc=US&cc=DE" gives page "ptp", cc "US" and no devname. Percent escapes are
// not decoded.
bool parse_query(const char *text, query_options *options) {
  *options = query_options{};
  if (text == nullptr) return true;
  std::string copy(text);
  struct {
    const char *key;
    char **field;
  } keys[] = {{"page", &options->page},     {"devname", &options->devname},       {"selected", &options->selected},
              {"cc", &options->cc},         {"modulation", &options->modulation}, {"band", &options->band}};
  size_t pos = 0;
  while (pos <= copy.size()) {
    size_t amp = copy.find('&', pos);
    if (amp == std::string::npos) amp = copy.size();
    std::string piece = copy.substr(pos, amp - pos);
    pos = amp + 1;
    size_t eq = piece.find('=');
    // The piece is split at its first '=', so a value may itself contain one: "page=a=b" yields
    // "a=b".
    if (piece.empty() || eq == std::string::npos || eq == 0 || eq + 1 == piece.size()) continue;
    std::string key = piece.substr(0, eq);
    for (auto &k : keys) {
      if (key != k.key || *k.field != nullptr) continue;
      *k.field = ::strdup(piece.c_str() + eq + 1);
      if (*k.field == nullptr) return false;
    }
  }
  return true;
}

void free_query(query_options *options) {
  for (char *p : {options->page, options->devname, options->selected, options->cc, options->modulation, options->band})
    std::free(p);
  *options = query_options{};
}

// The result is never null, so callers use the handler directly. Names are compared with case.
const page_entry *find_page(const query_options *options) {
  if (options->page != nullptr) {
    for (const page_entry *row = page_table; row->name != nullptr; ++row) {
      if (row->handler != nullptr && std::strcmp(row->name, options->page) == 0) return row;
    }
  }
  return &page_table[0];
}

std::string session_token(const char *cookie) {
  if (cookie == nullptr) return "";
  std::string text(cookie);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t semi = text.find(';', pos);
    if (semi == std::string::npos) semi = text.size();
    std::string piece = text.substr(pos, semi - pos);
    pos = semi + 1;
    size_t start = 0;
    while (start < piece.size() && std::isspace(static_cast<unsigned char>(piece[start]))) ++start;
    piece.erase(0, start);
    // Only the first piece that begins with SESSION is considered; if it holds a slash the search
    // ends with "". From "lang=en; SESSION=abc" comes "SESSION-abc".
    if (piece.compare(0, 7, "SESSION") != 0) continue;
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.pop_back();
    size_t eq = piece.find('=');
    if (eq != std::string::npos) piece[eq] = '-';
    if (piece.empty() || piece.find('/') != std::string::npos) return "";
    return piece;
  }
  return "";
}

bool session_age_ok(long modified, long now) {
  // With now at 5000, a file stamped 1400 has age 3600 and passes, 1399 is too old, and 5001 gives
  // -1 and fails.
  long age = now - modified;
  // A file dated ahead of the clock would never expire.
  return age >= 0 && age <= kSessionSeconds;
}

bool check_session(const std::string &token) {
  if (token.empty() || token.find('/') != std::string::npos) return false;
  std::string fixed = std::string(kSessions) + "/" + token;
  if (fixed.size() > kPathMax) return false;  // never a cut name
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type and age are then read from the open
  // descriptor, so they belong to the very file that gets touched.
  int fd = ::open(platform::path(fixed).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  long now = monotonic_seconds();
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && session_age_ok(static_cast<long>(st.st_mtime), now);
  if (ok) {
    // Each accepted request restarts the 3600 seconds, so a session ends through disuse and not at
    // a fixed time.
    timespec times[2] = {{now, 0}, {now, 0}};
    ::futimens(fd, times);
  }
  ::close(fd);
  return ok;
}

int cgi_main() {
  ::signal(SIGPIPE, SIG_IGN);
  const char *gateway = env("GATEWAY_INTERFACE");
  if (gateway == nullptr || std::strcmp(gateway, "CGI/1.1") != 0) send_error_reply(500, "Internal Server Error.");
  const char *method = env("REQUEST_METHOD");
  if (method == nullptr || std::strcmp(method, "GET") != 0 || env("CONTENT_TYPE") != nullptr || has_body())
    send_error_reply(405, "Method Not Allowed.");
  if (!set_nonempty("QUERY_STRING")) send_error_reply(404, "Not Found.");
  if (!set_nonempty("HTTP_COOKIE")) send_error_reply(401, "Not authorized.");
  std::string token = session_token(env("HTTP_COOKIE"));
  if (token.empty() || !check_session(token)) send_error_reply(401, "Not authorized.");

  std::printf("Cache-Control: max-age=0, must-revalidate\r\n");
  std::printf("Content-Type: text/plain\r\n");
  std::printf("\r\n");
  query_options options;
  if (!parse_query(env("QUERY_STRING"), &options)) send_error_reply(500, "Internal Server Error.");
  // Flags of 0 make a page release the interface list itself when it is done.
  find_page(&options)->handler(&options, 0);
  std::fflush(stdout);
  free_query(&options);
  return 0;
}

int shell_main(int argc, char **argv) {
  query_options options{};
  // Without an argument every statistic is printed; otherwise the argument uses query syntax, such
  // as "page=netstats&devname=ath0".
  if (argc < 2) {
    std::printf("//--- allstats ---//\n");
    page_allstats(&options, 0);
  } else {
    if (!parse_query(argv[1], &options)) return 1;
    find_page(&options)->handler(&options, 0);
  }
  std::fflush(stdout);
  free_query(&options);
  return 0;
}
