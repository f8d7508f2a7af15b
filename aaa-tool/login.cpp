// Requests to the AAA daemon through libgatelink, and the login and logout
// commands.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "authctl.h"
#include "gatelink.h"
#include "jotter.h"
#include "platform/paths.h"

namespace authctl {

namespace {

// Sends login and logout requests to the daemon through a client object made for one interface,
// and returns the status of the reply. login_command serves one station: it collects the words,
// asks station_lookup where the station sits, picks an interface whose control socket exists and
// sends one request. logout_command walks the client files instead, and logout_step sends a
// request for records that the filter accepts, with a LogoutRun carrying the filter and the latest
// status between calls. The two request functions free both the request and the response.
const char *const kLoginTag = "[authctl-login]";

struct Response {
  int id, status;
  size_t n;
  const uint8_t *data;
};

// libgatelink hands out only whole responses; the fields are read from it.
Response fields(const uint8_t *r) {
  // Status and data length are two bytes each, high byte first: 0x00 0x0A gives 10. The data
  // pointer leads into r, so it is good only until r is freed.
  return {r[1], (r[2] << 8) | r[3], static_cast<size_t>((r[4] << 8) | r[5]), r + 6};
}

void log_response(const Response &r) {
  log_message(4, "Received response id: %d; status: %d - %s; data length: %d\n", r.id, r.status,
              status_text(r.status), static_cast<int>(r.n));
}

#define MAC_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

std::string ctrl_path(const std::string &ifname) { return platform::path("/tmp/admitd/nas." + ifname + ".ctrl"); }

}  // namespace

void print_response_text(std::FILE *out, const uint8_t *data, size_t n) {
  size_t pos = 0;
  while (pos < n) {
    const void *nul = std::memchr(data + pos, '\0', n - pos);
    // A text without a closing NUL runs to the end of the data. For "hi", NUL, "ok" (n = 5) the
    // first pass moves pos to 3; the second finds no NUL, prints "ok" and sets pos to 6, which
    // ends the loop.
    size_t len = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - (data + pos)) : n - pos;
    if (len == 0) break;
    std::fwrite(data + pos, 1, len, out);
    std::fputc('\n', out);
    pos += len + 1;
  }
}

int login_request(aaa_ext_client *c, const uint8_t mac[6], const std::string &user, const std::string &password,
                  int timeout_ms) {
  uint8_t *req = c->send_login(c, 0, mac, user.data(), static_cast<int>(user.size()), password.data(),
                               static_cast<int>(password.size()));
  // -1 means that no request went out or no response came, as opposed to a status from the daemon.
  if (req == nullptr) return -1;
  uint8_t *resp = c->receive(c, timeout_ms);
  std::free(req);
  if (resp == nullptr) return -1;
  Response r = fields(resp);
  log_response(r);
  print_response_text(stdout, r.data, r.n);
  // Must follow the printing, since r.data points into this buffer.
  std::free(resp);
  return r.status;
}

int logout_request(aaa_ext_client *c, const uint8_t mac[6], int timeout_ms) {
  uint8_t *req = c->send_logout(c, 0, mac);
  if (req == nullptr) {
    log_message(2, "Failed sending request for '" MAC_FMT "'\n", MAC_ARGS(mac));
    return -1;
  }
  uint8_t *resp = c->receive(c, timeout_ms);
  std::free(req);
  if (resp == nullptr) {
    log_message(2, "Failed receiving response for '" MAC_FMT "' request\n", MAC_ARGS(mac));
    return -1;
  }
  Response r = fields(resp);
  log_response(r);
  std::free(resp);
  return r.status;
}

int login_command(Words &w) {
  static const char *const usage =
      "Usage: authctl login [OPTIONS] { PARAMS | help }\nwhere OPTIONS := [ -t <timeout> ] [ -n ] \n"
      "      PARAMS  := [ username { username } ]\n                 [ password { password } ]\n"
      "                 [ ip { ip-address } ]\n                 [ mac { MAC-address } ]\n";
  if (w.done()) {
    std::printf("%s\n", usage);
    return -1;
  }
  std::string user, password;
  std::optional<std::string> ifname, mac_text, ip;
  uint8_t mac[6] = {};
  int timeout_ms = 20000;
  bool dry = false;
  while (!w.done()) {
    const char *word = w.next();
    if (same(word, "-n")) {
      dry = true;
    } else if (same(word, "-t")) {
      const char *v = w.value();
      std::optional<int> t = parse_timeout(v);
      if (!t) {
        std::printf("Invalid parameter '%s', try 'authctl login help' instead.\n", v);
        return -1;
      }
      timeout_ms = *t;
    } else if (same(word, "dev") || same(word, "device")) {
      const char *v = w.value();
      if (!valid_ifname(v)) {
        std::printf("Invalid parameter '%s', try 'authctl login help' instead.\n", v);
        return -1;
      }
      ifname = v;
    } else if (same(word, "username") || same(word, "user")) {
      user = w.value();
    } else if (same(word, "password")) {
      char *v = w.value_to_blank();
      password = v;
      // v is the argument itself, not a duplicate, so the copy into password has to be made first.
      std::memset(v, 0, std::strlen(v));
    } else if (same(word, "mac")) {
      mac_text = normalise_mac(w.value());
      if (!parse_mac(*mac_text, mac)) {
        log_message(1, "Invalid MAC address '%s' supplied, using default '" MAC_FMT "'\n", mac_text->c_str(),
                    MAC_ARGS(mac));
      }
    } else if (same(word, "ip")) {
      ip = w.value();
    } else if (same(word, "help")) {
      std::printf("%s\n", usage);
      return -1;
    } else {
      std::printf("Invalid parameter '%s', try 'authctl login help' instead.\n", word);
      return -1;
    }
  }

  Station st;
  if (!station_lookup(ip ? ip->c_str() : nullptr, mac_text ? mac_text->c_str() : nullptr,
                      ifname ? ifname->c_str() : nullptr, &st)) {
    // The lookup fails at once when neither IP nor MAC was given. Without an ARP row the login can
    // still go ahead on a given MAC and interface; the IP is only logged from here on and may stay
    // empty.
    if (!(mac_text && ifname)) {
      log_message(4, "%s ARP parsing failed, MAC and/or interface not provided - canceling 'login'\n", kLoginTag);
      return -1;
    }
    st = Station{*ifname, ip.value_or(""), *mac_text};
  }
  log_message(4, "detected: '%s', '%s', '%s'\n", st.ifname.c_str(), st.ip.c_str(), st.mac.c_str());

  // The detected interface's control socket first, then the given one's.
  std::optional<std::string> chosen;
  if (!st.ifname.empty()) {
    std::string path = ctrl_path(st.ifname);
    log_message(4, "trying socket %s\n", path.c_str());
    if (::access(path.c_str(), F_OK) == 0) {
      log_message(4, "using %s\n", path.c_str());
      chosen = st.ifname;
    }
  }
  // With dev br0 and a station found on bridge port eth1, nas.eth1.ctrl is looked for first and
  // nas.br0.ctrl second. When both names are the same, a second look would gain nothing.
  if (!chosen && ifname && !same(*ifname, st.ifname)) {
    std::string path = ctrl_path(*ifname);
    log_message(4, "retrying with socket %s\n", path.c_str());
    if (::access(path.c_str(), F_OK) == 0) {
      log_message(4, "using %s\n", path.c_str());
      chosen = *ifname;
    }
  }
  aaa_ext_client *c = chosen ? aaa_ext_client_create(chosen->c_str()) : nullptr;
  if (c == nullptr) {
    log_message(1, "Failed created aaa-ext-client.\n");
    return -1;
  }
  // The station's MAC replaces the one from the command line, which is still all zero when only an
  // IP was given.
  parse_mac(st.mac, mac);
  int result = -1;
  // A dry run goes as far as creating the client, then sends nothing and returns -1.
  if (!dry) result = login_request(c, mac, user, password, timeout_ms);
  std::memset(password.data(), 0, password.size());
  aaa_ext_client_destroy(c);
  return result;
}

namespace {

// Shared by all calls of logout_step. result stays -1 until a matching record gets as far as a
// request or its dry run, so a filter that matches nobody gives exit status 255.
struct LogoutRun {
  Filter filter;
  int timeout_ms = 20000;
  bool dry = false;
  int result = -1;
};

int logout_step(const std::string &path, void *arg) {
  auto *run = static_cast<LogoutRun *>(arg);
  ClientRecord r;
  if (!read_client_file(path, &r)) return -1;
  if (!run->filter.matches(r)) {
    log_message(4, "skipping '%s'\n", r.value[kMacAddress] ? r.value[kMacAddress]->c_str() : "");
    return 0;
  }
  // Both are needed: the interface selects the client object and the MAC names the station.
  if (!r.value[kInterfaceName] || !r.value[kMacAddress]) {
    log_message(4, "MAC and/or inteface name are missing.\n");
    return -1;
  }
  uint8_t mac[6] = {};
  if (!parse_mac(*r.value[kMacAddress], mac)) {
    log_message(0, "can't convert mac address '%s' ...\n", r.value[kMacAddress]->c_str());
  }
  aaa_ext_client *c = aaa_ext_client_create(r.value[kInterfaceName]->c_str());
  if (c == nullptr) {
    log_message(1, "Failed created aaa-ext-client.\n");
    return -1;
  }
  // A dry run takes the status 10, which lets the scan go on, so it passes over the matching
  // records without sending.
  int status = run->dry ? 10 : logout_request(c, mac, run->timeout_ms);
  // Each request overwrites the status before it, so the command returns the latest one.
  run->result = status;
  aaa_ext_client_destroy(c);
  log_message(4, "logout result: %d, scan: %s\n", status, status == 10 ? "continue" : "abort");
  return status == 10 ? 0 : -1;
}

}  // namespace

int logout_command(Words &w) {
  static const char *const usage =
      "Usage: authctl logout { FILTER | help }\nwhere FILTER := [ username {username} ]\n"
      "                [ ip { ip-address }   ]\n                [ mac { MAC-address } ]\n";
  if (w.done()) {
    std::fputs(usage, stdout);
    return -1;
  }
  LogoutRun run;
  while (!w.done()) {
    const char *word = w.next();
    if (same(word, "-t")) {
      const char *v = w.value();
      std::optional<int> t = parse_timeout(v);
      if (!t) {
        std::printf("Invalid parameter '%s', try 'authctl logout help' instead.\n", v);
        return -1;
      }
      run.timeout_ms = *t;
    } else if (same(word, "-n")) {
      run.dry = true;
    } else if (same(word, "username") || same(word, "user")) {
      run.filter.user = w.value();
    } else if (same(word, "dev") || same(word, "device")) {
      run.filter.ifname = w.value();
    } else if (same(word, "mac")) {
      run.filter.mac = normalise_mac(w.value());
    } else if (same(word, "ip")) {
      run.filter.ip = w.value();
    } else if (same(word, "help")) {
      std::fputs(usage, stdout);
      return -1;
    } else {
      std::printf("Invalid parameter '%s', try 'authctl logout help' instead.\n", word);
      return -1;
    }
  }
  walk(clients_dir(), 0, 2, logout_step, &run);
  return run.result;
}

}  // namespace authctl
