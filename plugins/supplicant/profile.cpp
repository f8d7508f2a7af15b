// The profile files /etc/wpasupplicant_<name>.conf: a few global settings
// and one network block per configured network of wpasupplicant.profile.M.
//
// Quoted values of this format end at the first double quote and at the end
// of the line, so a value holding a double quote or a line break cannot be
// written: such a value is refused with a log line and its line left out,
// never written half-quoted. The same holds for the plain (hexadecimal and
// BSSID) values, which a double quote would turn into a broken quoted text. The one exception is the SSID,
// which wpa_supplicant also reads in hexadecimal: an SSID that cannot be quoted is written in that form.
// Certificate file names are joined to their directory and must not hold "/". Messages never show the value
// of a key that may be a secret.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>

#include "jotter.h"
#include "paramdb.h"
#include "paramdb_owner.h"
#include "supplicant.h"

namespace supplicant {

namespace {

using table = const char *const[];

const table kProto = {"WPA", "RSN", "WPA2", nullptr};
const table kKeyMgmt = {"WPA-PSK", "WPA-EAP", "IEEE8021X", "NONE", nullptr};
const table kAuthAlg = {"OPEN", "SHARED", "LEAP", nullptr};
const table kPairwise = {"CCMP", "TKIP", "NONE", nullptr};
const table kGroup = {"CCMP", "TKIP", "WEP104", "WEP40", nullptr};
const table kEap = {"MD5", "TLS",  "MSCHAPV2", "PEAP", "TTLS", "GTC",  "OTP",
                    "SIM", "LEAP", "PSK",      "AKA",  "FAST", nullptr};
const table kPhase2Auth = {"PAP", "CHAP", "MSCHAP", "MSCHAPV2", nullptr};
const table kInnerEap = {"MD5", "TLS", "MSCHAPV2", "GTC", "OTP", "SIM", "LEAP", "PSK", "AKA", nullptr};

const char kCaCertDir[] = "/etc/persistent/ca_cert";
const char kPublicCertDir[] = "/etc/persistent/public_cert";
const char kPrivateKeyDir[] = "/etc/persistent/private_key";
const char kDhKeysDir[] = "/etc/persistent/dh_keys";

__attribute__((format(printf, 2, 3))) void append(std::string &out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *text = nullptr;
  const int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n < 0) throw std::bad_alloc();
  out.append(text, static_cast<size_t>(n));
  free(text);
}

// A value fits a line of this format, quoted or plain, when it holds no
// double quote (a plain value starting with one would be read as a quoted
// text without its end) and no line break.
bool fits_line(const char *value) { return strpbrk(value, "\"\r\n") == nullptr; }

// Builds the text of one profile file.
class profile_writer {
 public:
  explicit profile_writer(cfg_ctx *cfg) : cfg_(cfg) {}

  std::string &text() { return out_; }

  void number(const char *key, unsigned value) {
    append(out_, "%s=%hu%s", key, static_cast<uint16_t>(value), "\n");
  }

  // A plain line of the text key prefix.name; true when written.
  bool plain(const std::string &prefix, const char *name, const char *key) {
    return text_line(prefix, name, key, false);
  }

  // A quoted line of the text key prefix.name; true when written.
  bool quoted(const std::string &prefix, const char *name, const char *key) {
    return text_line(prefix, name, key, true);
  }

  bool text_line(const std::string &prefix, const char *name, const char *key, bool quote) {
    const std::string full = prefix + "." + name;
    const char *value = cfg_get(cfg_, "%s", full.c_str());
    if (value == nullptr) return false;
    if (!fits_line(value)) {
      refused(full);
      return false;
    }
    if (quote)
      append(out_, "%s=\"%s\"\n", key, value);
    else
      append(out_, "%s=%s\n", key, value);
    return true;
  }

  // The line of prefix.name.hex as a plain line when present, else that of
  // prefix.name as a quoted line.
  void hex_or_quoted(const std::string &prefix, const char *name) {
    if (!plain(prefix, (std::string(name) + ".hex").c_str(), name)) quoted(prefix, name, name);
  }

  // The SSID: ssid.hex as given, else the quoted ssid, or its hexadecimal
  // form when it cannot be quoted.
  void ssid(const std::string &q) {
    if (plain(q, "ssid.hex", "ssid")) return;
    const char *value = cfg_get(cfg_, "%s.ssid", q.c_str());
    if (value == nullptr) return;
    if (fits_line(value)) {
      append(out_, "%s=\"%s\"\n", "ssid", value);
      return;
    }
    out_ += "ssid=";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != '\0'; ++p)
      append(out_, "%02x", *p);
    out_ += '\n';
  }

  // A certificate line: the configured file name joined to its directory.
  void certificate(const std::string &prefix, const char *key, const char *dir) {
    const std::string full = prefix + "." + key;
    const char *value = cfg_get(cfg_, "%s", full.c_str());
    if (value == nullptr) return;
    if (strchr(value, '/') != nullptr) {
      log_message(2, "%s: Certificate file name '%s' for key: %s holds '/', line left out.\n", kName, value,
                  full.c_str());
      return;
    }
    if (!fits_line(value)) {
      refused(full);
      return;
    }
    append(out_, "%s=\"%s/%s\"\n", key, dir, value);
  }

  // The value list of prefix.key.X.name: "key=" and every known value of an
  // enabled item followed by a blank, then a newline when asked for and
  // anything was written.
  void value_list(const std::string &prefix, const char *key, const char *const *values, bool newline) {
    const std::string items = prefix + "." + key;
    bool wrote = false;
    paramdb::iterator_owner w(cfg_create_index_iterator(cfg_, items.c_str(), "name"));
    for (cfg_iterator *it = w.it; it != nullptr; it = it->next(it)) {
      const int x = it->index(it);
      if (!cfg_get_bool_value(cfg_, 1, "%s.%d.status", items.c_str(), x)) continue;
      const char *value = it->choice(it, values, nullptr, 1);
      if (value == nullptr) {
        log_message(2, "%s: Unsupported value '%s' for key: %s\n", kName, it->value(it), it->key(it));
        continue;
      }
      if (!wrote) append(out_, "%s=", key);
      append(out_, "%s ", value);
      wrote = true;
    }
    if (wrote && newline) out_ += '\n';
  }

  void phase1(const std::string &q) {
    const std::string p = q + ".phase1";
    const char *c = p.c_str();
    out_ += "phase1=\"";
    const uint16_t peapver = static_cast<uint16_t>(cfg_get_uint32_value(cfg_, 65535, "%s.peapver", c));
    if (peapver != 65535) append(out_, "%s=%hu%s", "peapver", peapver, " ");
    append(out_, "%s=%hu%s", "peaplabel",
           static_cast<uint16_t>(cfg_get_bool_value(cfg_, 0, "%s.peaplabel", c)), " ");
    append(out_, "%s=%hu%s", "peap_outer_success",
           static_cast<uint16_t>(cfg_get_bool_value(cfg_, 0, "%s.peap_outer_success", c)), " ");
    append(out_, "%s=%hu%s", "sim_min_num_chal", cfg_get_uint16_value(cfg_, 2, "%s.sim_min_num_chal", c),
           " ");
    out_ += "\"\n";
  }

  void phase2(const std::string &q) {
    const std::string p = q + ".phase2";
    out_ += "phase2=\"";
    if (const char *auth = cfg_get(cfg_, "%s.auth", p.c_str())) {
      const char *known = nullptr;
      for (const char *const *v = kPhase2Auth; *v != nullptr && known == nullptr; ++v)
        if (strcasecmp(*v, auth) == 0) known = *v;
      if (known != nullptr)
        append(out_, "%s=%s%s", "auth", known, " ");
      else
        log_message(2, "%s: Unsupported value '%s' for key: %s.auth\n", kName, auth, p.c_str());
    }
    value_list(p, "autheap", kInnerEap, false);
    value_list(p, "authpeap", kInnerEap, false);
    out_ += "\"\n";
  }

  void network(const std::string &q) {
    append(out_, "%s={\n", "network");
    ssid(q);
    number("scan_ssid", static_cast<unsigned>(cfg_get_bool_value(cfg_, 1, "%s.scan_ssid", q.c_str())));
    plain(q, "bssid", "bssid");
    number("priority", cfg_get_uint16_value(cfg_, 0, "%s.priority", q.c_str()));
    value_list(q, "proto", kProto, true);
    value_list(q, "key_mgmt", kKeyMgmt, true);
    value_list(q, "auth_alg", kAuthAlg, true);
    value_list(q, "pairwise", kPairwise, true);
    value_list(q, "group", kGroup, true);
    hex_or_quoted(q, "psk");
    number("eapol_flags", cfg_get_uint16_value(cfg_, 3, "%s.eapol_flags", q.c_str()));
    value_list(q, "eap", kEap, true);
    quoted(q, "identity", "identity");
    quoted(q, "anonymous_identity", "anonymous_identity");
    quoted(q, "password", "password");
    plain(q, "eappsk.hex", "eappsk");
    quoted(q, "nai", "nai");
    quoted(q, "server_nai", "server_nai");
    certificate(q, "ca_cert", kCaCertDir);
    certificate(q, "client_cert", kPublicCertDir);
    certificate(q, "private_key", kPrivateKeyDir);
    quoted(q, "private_key_passwd", "private_key_passwd");
    certificate(q, "dh_file", kDhKeysDir);
    quoted(q, "subject_match", "subject_match");
    phase1(q);
    phase2(q);
    certificate(q, "ca_cert2", kCaCertDir);
    certificate(q, "client_cert2", kPublicCertDir);
    certificate(q, "private_key2", kPrivateKeyDir);
    quoted(q, "private_key2_passwd", "private_key2_passwd");
    certificate(q, "dh_file2", kDhKeysDir);
    quoted(q, "subject_match2", "subject_match2");
    for (int k = 0; k < 4; ++k) {
      char key[16];
      snprintf(key, sizeof key, "wep_key%d", k);
      hex_or_quoted(q, key);
    }
    number("wep_tx_keyidx", cfg_get_uint16_value(cfg_, 0, "%s.wep_tx_keyidx", q.c_str()));
    if (quoted(q, "pin", "pin")) {
      if (cfg_key_exists(cfg_, "%s.pcsc", q.c_str()))
        quoted(q, "pcsc", "pcsc");
      else
        append(out_, "%s=\"%s\"\n", "pcsc", "");
    }
    out_ += "}\n";
  }

 private:
  // A value this format cannot hold: logged by key only, as it may be a
  // secret.
  void refused(const std::string &key) {
    log_message(2, "%s: Value of key: %s can't be written to the profile, line left out.\n", kName,
                key.c_str());
  }

  cfg_ctx *cfg_;
  std::string out_;
};

}  // namespace

std::string profile_text(cfg_ctx *cfg, int m, const char *name) {
  char *prefix_text = nullptr;
  if (asprintf(&prefix_text, "wpasupplicant.profile.%d", m) < 0) throw std::bad_alloc();
  const std::string p(prefix_text);
  free(prefix_text);
  const char *pc = p.c_str();

  profile_writer w(cfg);
  w.number("eapol_version", cfg_get_uint8_value(cfg, 1, "%s.eapol_version", pc));
  w.number("ap_scan", static_cast<unsigned>(cfg_get_bool_value(cfg, 1, "%s.ap_scan", pc)));
  w.number("fast_reauth", static_cast<unsigned>(cfg_get_bool_value(cfg, 1, "%s.fast_reauth", pc)));
  // Kept to 16 bits, as the device's supplicant reads it.
  w.number("blacklist_age", static_cast<uint16_t>(cfg_get_uint32_value(cfg, 3, "%s.blacklist_age", pc)));

  // The networks are numbered by their ssid or ssid.hex keys: two walks side
  // by side, each time the smaller number, a number in both walks once.
  const std::string networks = p + ".network";
  paramdb::iterator_owner plain_walk(cfg_create_index_iterator(cfg, networks.c_str(), "ssid"));
  paramdb::iterator_owner hex_walk(cfg_create_index_iterator(cfg, networks.c_str(), "ssid.hex"));
  cfg_iterator *a = plain_walk.it;
  cfg_iterator *b = hex_walk.it;
  if (a == nullptr && b == nullptr)
    log_message(2, "%s: No networks(ssid) defined for profile '%s'.\n", kName, name);
  while (a != nullptr || b != nullptr) {
    const int na = a != nullptr ? a->index(a) : -1;
    const int nb = b != nullptr ? b->index(b) : -1;
    const int n = a == nullptr ? nb : b == nullptr ? na : (na < nb ? na : nb);
    if (a != nullptr && na == n) a = a->next(a);
    if (b != nullptr && nb == n) b = b->next(b);
    char *q = nullptr;
    if (asprintf(&q, "%s.%d", networks.c_str(), n) < 0) throw std::bad_alloc();
    const std::string qs(q);
    free(q);
    if (cfg_get_bool_value(cfg, 1, "%s.status", qs.c_str())) w.network(qs);
  }
  return std::move(w.text());
}

}  // namespace supplicant
