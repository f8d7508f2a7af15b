// Client files of the AAA daemon, the tree walk, filters and the statistics
// command.
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "authctl.h"
#include "jotter.h"
#include "platform/paths.h"

namespace authctl {

namespace {

// Reads the daemon's client files, made of key and value lines, into ClientRecord values and
// prints those that a filter accepts. walk goes through a directory tree and passes regular files
// to a callback with an untyped argument; for statistics that is stats_step, which keeps one
// StatsRun across all calls. Full output opens the file again and copies its text, so it also
// shows keys that the record does not hold. This table is indexed by ClientKey, so its order must
// follow the enum, or values land under the wrong key.
const char *const kKeyNames[kClientKeys] = {
    "User-Name",         "MAC-address",     "IP-address",       "Session-Time",      "Session-Time-Remain",
    "Input-Octets",      "Input-Octets-Remain", "Output-Octets", "Output-Octets-Remain", "Bandwidth-Max-Up",
    "Bandwidth-Max-Down", "Idle-Time",      "Idle-Time-Remain", "Interface-Name",    "Redirect-URL",
    "Logoff-URL",        "Octets-Remain",   "Client-Port-Name"};

// The casts are needed because isspace is undefined for negative char values. Text of white space
// only gives an empty result.
std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// One line of at most 1023 characters; the rest of a longer line is dropped,
// so that it cannot pass for a line of its own. False at the end.
bool read_line(std::FILE *in, std::string *line) {
  char buf[1024];
  if (std::fgets(buf, sizeof buf, in) == nullptr) return false;
  size_t n = std::strlen(buf);
  // A full buffer that does not end in a newline means that more of the line is waiting. A line of
  // 1022 characters plus its newline fills the buffer too, but it is complete, and reading on
  // would swallow the next line.
  if (n == sizeof buf - 1 && buf[n - 1] != '\n') {
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
    }
  }
  line->assign(buf, n);
  return true;
}

// Absent, empty or non-digit text counts as 0. The digits are checked first because strtoul alone
// would accept a sign or a numeric start: "12x" gives 0 here, not 12.
uint32_t number(const std::optional<std::string> &v) {
  if (!v || v->empty()) return 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return 0;
  }
  return static_cast<uint32_t>(std::strtoul(v->c_str(), nullptr, 10));
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only an absent field shows as N/A; a key with an empty value prints as nothing. The pointer
// belongs to the optional, which must outlive its use.
const char *text(const std::optional<std::string> &v) { return v ? v->c_str() : "N/A"; }

}  // namespace

void read_client_stream(std::FILE *in, ClientRecord *record) {
  std::string line;
  while (read_line(in, &line)) {
    // The first colon ends the key, so a MAC address or URL in the value keeps its own colons.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key(trim(std::string_view(line).substr(0, colon)));
    std::string value(trim(std::string_view(line).substr(colon + 1)));
    int index = -1;
    for (int i = 0; i < kClientKeys; ++i) {
      if (same(key, kKeyNames[i])) index = i;
    }
    if (index < 0) {
      log_message(2, "ignoring unknown key: '%s', value: '%s'\n", key.c_str(), value.c_str());
      continue;
    }
    // The last line wins when a key is repeated. Keys that the file lacks leave the record as it
    // was, so callers pass a fresh one.
    record->value[index] = value;
  }
}

bool read_client_file(const std::string &path, ClientRecord *record) {
  std::FILE *in = std::fopen(path.c_str(), "r");
  if (in == nullptr) return false;
  read_client_stream(in, record);
  std::fclose(in);
  return true;
}

// A filter field that is not set accepts anything, so an empty filter matches every record. A
// wanted field that the record lacks is a mismatch.
bool Filter::matches(const ClientRecord &r) const {
  auto eq = [](const std::optional<std::string> &want, const std::optional<std::string> &have) {
    return !want || (have && same(*want, *have));
  };
  std::optional<std::string> mac;
  // Only the file's MAC is normalised here. Whoever fills the filter must normalise its MAC, as
  // stats_command and logout_command do.
  if (r.value[kMacAddress]) mac = normalise_mac(*r.value[kMacAddress]);
  return eq(user, r.value[kUserName]) && eq(this->mac, mac) && eq(ip, r.value[kIpAddress]) &&
         eq(ifname, r.value[kInterfaceName]);
}

// With max_depth 0 only files directly in dir reach the callback; with 2, also those one and two
// levels down. Entries come in readdir order, which is not sorted.
int walk(const std::string &dir, int depth, int max_depth, WalkCallback cb, void *user) {
  if (depth > max_depth) return 0;
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) {
    std::perror("opendir");
    return -1;
  }
  int result = 0;
  while (dirent *e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    // lstat does not follow symbolic links, so a link counts as neither directory nor regular file
    // and is passed over. This also keeps links from leading the walk in a circle.
    if (::lstat(path.c_str(), &st) != 0) {
      // An entry may vanish between readdir and lstat, which is no reason to end the walk.
      if (errno == ENOENT) continue;
      log_message_errno(1, "lstat(2) on '%s' has failed.\n", path.c_str());
      result = -1;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      if (walk(path, depth + 1, max_depth, cb, user) == -1) break;
    } else if (S_ISREG(st.st_mode)) {
      if (cb(path, user) != 0) break;
    }
  }
  ::closedir(d);
  return result;
}

std::string clients_dir() { return platform::path("/tmp/admitd/clients"); }

void print_full(std::FILE *out, std::FILE *in, bool human) {
  std::string line;
  while (read_line(in, &line)) {
    if (human) {
      std::string body = line;
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      // Finds the first two words, a to b and c to d: "Session-Time: 3600" gives "Session-Time:"
      // and "3600". A search that finds nothing makes the later ones npos too, and d is also npos
      // when the second word ends the line.
      size_t a = body.find_first_not_of(" \t");
      size_t b = a == std::string::npos ? std::string::npos : body.find_first_of(" \t", a);
      size_t c = b == std::string::npos ? std::string::npos : body.find_first_not_of(" \t", b);
      size_t d = c == std::string::npos ? std::string::npos : body.find_first_of(" \t", c);
      if (c != std::string::npos) {
        std::string first = body.substr(a, b - a);
        std::string second = body.substr(c, d == std::string::npos ? std::string::npos : d - c);
        if (all_digits(second)) {
          auto v = static_cast<uint32_t>(std::strtoul(second.c_str(), nullptr, 10));
          // Stays empty unless the first word is a listed key with its colon attached, and so
          // marks whether the line was converted. Other lines are written unchanged below.
          std::string shown;
          for (const char *k : {"Input-Octets:", "Input-Octets-Remain:", "Output-Octets:", "Output-Octets-Remain:",
                                "Octets-Remain:"}) {
            if (same(first, k)) shown = human_size(v);
          }
          for (const char *k : {"Session-Time:", "Session-Time-Remain:", "Idle-Time:", "Idle-Time-Remain:"}) {
            if (same(first, k)) shown = human_time(v);
          }
          for (const char *k : {"Bandwidth-Max-Down:", "Bandwidth-Max-Up:"}) {
            if (same(first, k)) shown = human_rate(v);
          }
          if (!shown.empty()) {
            std::fprintf(out, "%s %s\n", first.c_str(), shown.c_str());
            continue;
          }
        }
      }
    }
    std::fwrite(line.data(), 1, line.size(), out);
  }
  std::fputs("\n", out);
}

void print_client(std::FILE *out, const std::string &path, const ClientRecord &r, const StatsOptions &o) {
  if (o.full) {
    std::FILE *in = std::fopen(path.c_str(), "r");
    if (in != nullptr) {
      print_full(out, in, o.human);
      std::fclose(in);
    } else {
      std::fputs("\n", out);
    }
    return;
  }
  // An empty Client-Port-Name counts as missing. Both choices are elements of r, so the reference
  // copies nothing.
  const std::optional<std::string> &port =
      r.value[kClientPortName] && !r.value[kClientPortName]->empty() ? r.value[kClientPortName] : r.value[kInterfaceName];
  if (o.human) {
    std::fprintf(out, "%s %s %s %s %s / %s %s / %s / %s\n", text(r.value[kMacAddress]), text(r.value[kIpAddress]),
                 text(port), text(r.value[kUserName]), human_size(number(r.value[kInputOctets])).c_str(),
                 human_size(number(r.value[kOutputOctets])).c_str(),
                 human_size(number(r.value[kInputOctetsRemain])).c_str(),
                 human_size(number(r.value[kOutputOctetsRemain])).c_str(),
                 human_size(number(r.value[kOctetsRemain])).c_str());
  } else {
    std::fprintf(out, "%s %s %s %s %s/%s %s/%s/%s\n", text(r.value[kMacAddress]), text(r.value[kIpAddress]),
                 text(port), text(r.value[kUserName]), text(r.value[kInputOctets]), text(r.value[kOutputOctets]),
                 text(r.value[kInputOctetsRemain]), text(r.value[kOutputOctetsRemain]), text(r.value[kOctetsRemain]));
  }
}

namespace {

struct StatsRun {
  StatsOptions options;
  bool header_done = false;
  int printed = 0;
};

int stats_step(const std::string &path, void *arg) {
  auto *run = static_cast<StatsRun *>(arg);
  ClientRecord r;
  if (!read_client_file(path, &r)) return -1;
  // The header waits for the first readable file but not for a match, so it appears even when the
  // filter accepts no client.
  if (!run->header_done) {
    run->header_done = true;
    if (run->options.header && !run->options.full) {
      std::fputs("MAC   IP   INTERFACE USERNAME   INPUT/OUTPUT   REMAINING IN/OUT/TOTAL\n", stdout);
    }
  }
  if (run->options.filter.matches(r)) {
    print_client(stdout, path, r, run->options);
    ++run->printed;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int stats_command(Words &w) {
  StatsRun run;
  while (!w.done()) {
    const char *word = w.next();
    if (same(word, "-H")) {
      run.options.header = false;
    } else if (same(word, "-F")) {
      run.options.full = true;
    } else if (same(word, "-R")) {
      run.options.human = true;
    } else if (same(word, "username") || same(word, "user")) {
      run.options.filter.user = w.value();
    } else if (same(word, "mac")) {
      run.options.filter.mac = normalise_mac(w.value());
    } else if (same(word, "ip")) {
      run.options.filter.ip = w.value();
    } else if (same(word, "device") || same(word, "dev")) {
      run.options.filter.ifname = w.value();
    } else if (same(word, "help")) {
      std::fputs("Usage: authctl <stats | statistics> [ OPTIONS ] { FILTER | help }\n"
                 "where FILTER := [ username {username} ]\n"
                 "                [ ip { ip-address }   ]\n"
                 "                [ mac { MAC-address } ]\n"
                 "Statistics options: \n"
                 "  -H \tprint statistics without header\n"
                 "  -F \tdisplay full information\n"
                 "  -R \tprint sizes in human readable format (e.g., 1K 234M 2G)\n",
                 stdout);
      return -1;
    } else {
      std::printf("Invalid parameter '%s', try 'authctl stats help' instead.\n", word);
      return -1;
    }
  }
  walk(clients_dir(), 0, 2, stats_step, &run);
  // Without a match the -1 becomes exit status 255, as main keeps only the low eight bits.
  return run.printed > 0 ? 0 : -1;
}

}  // namespace authctl
