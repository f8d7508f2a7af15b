// portald's HTTP request parser: the proxy decision's tokens and URL (never
// resolved), the request-line rewrite, the request placeholders and the
// redirect built from a fixed table (both the 301 and the WISPr answer).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jotter.h"
#include "proxy.h"

namespace {

// Builds two placeholder tables on the first input, one with the uam login only and one with the
// ipass login added, and reuses them for later inputs. Each input is cut to header size and split
// into tokens, and a target that parses as a URL has its path written back into a copy of the
// request. Both tables then take the same text, and each must yield a redirect or the run aborts.
placeholder_table *table(bool wispr) {
  std::string nas =
      "aaa.1.devname=br0\naaa.nas.1.devname=ath0\naaa.nas.1.ip=10.50.0.1\naaa.nas.1.identifier=n 1\n"
      "aaa.nas.1.auth.status=enabled\naaa.nas.1.auth.1.type=uam\naaa.uam.1.loginurl=http://p/login?lang=%lang\n";
  if (wispr) nas += "aaa.uam.1.ipass.status=enabled\naaa.uam.1.ipass.loginurl=https://p/w?u=%clienturl\n";
  cfg_ctx *store = cfg_create();
  cfg_read(store, nas.data(), nas.size());
  placeholder_table *t = build_placeholder_table(store, "nas1fuzz.info");
  cfg_destroy(store);
  complete_uam_urls(t);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static placeholder_table *tables[2] = {nullptr, nullptr};
  if (tables[0] == nullptr) {
    set_level(0);
    tables[0] = table(false);
    tables[1] = table(true);
  }
  std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
  if (text.size() > static_cast<size_t>(kHeaderSize - 1)) text.resize(kHeaderSize - 1);

  request_tokens t = split_request(text.c_str());
  int mode = proxy_mode_of(t);
  // The target is passed as a begin and end pair; a null result skips the rewrite but not the
  // redirect checks below.
  if (url *u = create_url(t.target.data(), t.target.data() + t.target.size())) {
    char buf[4096];
    int held = static_cast<int>(std::min(text.size(), sizeof buf - 1));
    std::memcpy(buf, text.data(), static_cast<size_t>(held));
    buf[held] = '\0';
    rewrite_request_line(buf, &held, static_cast<int>(sizeof buf), t.method.c_str(), u->path);
    free_url(u);
  }

  client_info client{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(0x0a320002);
  std::memcpy(client.addr, &sin, sizeof sin);
  client.addr_len = sizeof sin;
  std::strcpy(client.ifname, "br0");
  for (int i = 0; i < 2; ++i) {
    // The tables outlive the input, so the previous request's values are cleared before the next
    // parse.
    reset_request_placeholders(tables[i]);
    parse_request_header(text.c_str(), tables[i], size % 2, mode < 0 ? 0 : mode);
    std::string response = build_response(tables[i], &client);
    // Matching at position 0 up to "30" accepts 301 and 302 alike.
    if (response.rfind("HTTP/1.0 30", 0) != 0) std::abort();
  }
  return 0;
}
