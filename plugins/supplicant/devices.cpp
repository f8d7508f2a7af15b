// The supplicant devices, the walk over the profiles and the start script.
//
// Device and profile names end up in file paths (/etc/wpasupplicant_%s.conf)
// and inside the one argument text that start_daemon splits into
// wpa_supplicant's words. A name with a blank would add options of its own
// (-P or -f write any path as root) and "../" would leave /etc, so only names
// made of letters, digits, ".", "_" and "-" are used; any other device or
// profile is logged and left out.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>

#include "jotter.h"
#include "paramdb.h"
#include "paramdb_owner.h"
#include "platform/paths.h"
#include "supplicant.h"

namespace supplicant {

namespace {

// The drivers wpa_supplicant may be started with (-D).
const char *const kDrivers[] = {"hostap",   "prism54", "madwifi", "atmel", "wext", "ndiswrapper",
                                "broadcom", "ipw2100", "bsd",     "ndis",  nullptr};

// Longest argument text of the start line.
constexpr size_t kMaxArguments = 8191;

const char *find_driver(const char *name) {
  for (const char *const *d = kDrivers; *d != nullptr; ++d)
    if (strcasecmp(*d, name) == 0) return *d;
  return nullptr;
}

device *entry_of(list_node *node) { return list_entry(node, device, link); }

// Writes the text to a generated file with its final mode; a file that
// cannot be opened is left out (cfg_fopen has logged it).
void write_file(const char *fixed, const std::string &text, mode_t mode) {
  FILE *f = cfg_fopen(platform::path(fixed).c_str(), "w");
  if (f == nullptr) return;
  fwrite(text.data(), 1, text.size(), f);
  cfg_fclose(f, mode);
}

}  // namespace

bool valid_name(const char *name) {
  if (name == nullptr || *name == '\0') return false;
  for (const char *p = name; *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void collect_devices(cfg_ctx *cfg, list_node *devices) {
  paramdb::iterator_owner w(cfg_create_index_iterator(cfg, "wpasupplicant.device", "devname"));
  for (cfg_iterator *it = w.it; it != nullptr; it = it->next(it)) {
    const int n = it->index(it);
    if (!cfg_get_bool_value(cfg, 1, "wpasupplicant.device.%d.status", n)) continue;
    const char *ifname = it->value(it);
    if (ifname == nullptr || *ifname == '\0') break;
    if (!valid_name(ifname)) {
      log_message(2, "%s: Device name '%s' is not valid, device skipped.\n", kName, ifname);
      continue;
    }
    const char *profile = cfg_get(cfg, "wpasupplicant.device.%d.profile", n);
    if (profile == nullptr || *profile == '\0') {
      log_message(2, "%s: Device '%s' has no profile defined.\n", kName, ifname);
      continue;
    }
    if (!valid_name(profile)) {
      log_message(2, "%s: Profile name '%s' of device '%s' is not valid, device skipped.\n", kName, profile,
                  ifname);
      continue;
    }
    const char *driver = nullptr;
    if (const char *configured = cfg_get(cfg, "wpasupplicant.device.%d.driver", n)) {
      driver = find_driver(configured);
      if (driver == nullptr)
        log_message(2, "%s: Device '%s' has unsupported driver defined: '%s', using default.\n", kName,
                    ifname, configured);
    }
    device *d = new device{{nullptr, nullptr}, ifname, profile, driver, false};
    list_add_tail(&d->link, devices);
  }
}

void free_devices(list_node *devices) {
  while (!list_empty(devices)) {
    device *d = entry_of(devices->next);
    list_del(&d->link);
    delete d;
  }
}

void write_profiles(cfg_ctx *cfg, list_node *devices) {
  paramdb::iterator_owner w(cfg_create_index_iterator(cfg, "wpasupplicant.profile", "name"));
  for (cfg_iterator *it = w.it; it != nullptr; it = it->next(it)) {
    const int m = it->index(it);
    if (!cfg_get_bool_value(cfg, 1, "wpasupplicant.profile.%d.status", m)) continue;
    const char *name = it->value(it);
    if (name == nullptr || *name == '\0') break;
    if (!valid_name(name)) {
      log_message(2, "%s: Profile name '%s' is not valid, profile skipped.\n", kName, name);
      continue;
    }
    bool used = false;
    for (list_node *node = devices->next; node != devices; node = node->next) {
      device *d = entry_of(node);
      if (strcmp(d->profile, name) == 0) {
        d->profile_found = true;
        used = true;
      }
    }
    if (!used) {
      log_message(2, "%s: Unused profile: '%s'.\n", kName, name);
      continue;
    }
    char *path = nullptr;
    if (asprintf(&path, "/etc/wpasupplicant_%s.conf", name) < 0) {
      log_message_errno(2, "%s: Can't allocate memory for profile file name.\n", kName);
      continue;
    }
    std::string text;
    try {
      text = profile_text(cfg, m, name);
    } catch (...) {
      free(path);
      throw;
    }
    write_file(path, text, 0400);
    free(path);
  }
}

std::string start_arguments(cfg_ctx *cfg, list_node *devices) {
  std::string args;
  bool first = true;
  for (list_node *node = devices->next; node != devices; node = node->next) {
    const device *d = entry_of(node);
    if (!d->profile_found) {
      log_message(2, "%s: Profile '%s' for device '%s' not found.\n", kName, d->profile, d->ifname);
      continue;
    }
    std::string piece;
    if (first) {
      if (cfg_get_bool_value(cfg, 0, "wpasupplicant.keys")) piece += "-K ";
      if (cfg_get_bool_value(cfg, 0, "wpasupplicant.wait_for_interface")) piece += "-w ";
      if (cfg_get_bool_value(cfg, 0, "wpasupplicant.timestamp")) piece += "-t ";
      switch (cfg_get_uint16_value(cfg, 2, "wpasupplicant.verbose")) {
        case 0: piece += "-qq "; break;
        case 1: piece += "-q "; break;
        case 3: piece += "-d "; break;
        case 4: piece += "-dd "; break;
        default: break;
      }
    } else {
      piece += "-N ";
    }
    piece += "-i ";
    piece += d->ifname;
    piece += " -c /etc/wpasupplicant_";
    piece += d->profile;
    piece += ".conf ";
    if (d->driver != nullptr) {
      piece += "-D ";
      piece += d->driver;
      piece += ' ';
    }
    // A device is given whole or not at all: a cut word would start the
    // daemon with a wrong interface, path or driver.
    if (args.size() + piece.size() > kMaxArguments) {
      log_message(2, "%s: Start line too long, device '%s' left out.\n", kName, d->ifname);
      continue;
    }
    args += piece;
    first = false;
  }
  return args;
}

std::string script_text(cfg_ctx *cfg, list_node *devices) {
  char *quoted = shell_quote_escape(start_arguments(cfg, devices).c_str());
  if (quoted == nullptr) throw std::bad_alloc();
  std::string out = "plugin_start() {\n";
  char *line = nullptr;
  const int n =
      asprintf(&line, "\tstart_daemon %s %s %s %s %s\n", kName, "/sbin/wpa_supplicant", "' '", "-B", quoted);
  free(quoted);
  if (n < 0) throw std::bad_alloc();
  out += line;
  free(line);
  out += "\ttrue\n}\n";
  out += "plugin_stop() {\n";
  out += "\tstop_daemon ";
  out += kName;
  out += " \n";
  out += "\ttrue\n}\n";
  return out;
}

}  // namespace supplicant
