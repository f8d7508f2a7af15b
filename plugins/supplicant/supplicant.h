// The supplicant plug-in: turns the wpasupplicant.* keys of the configuration
// into one wpa_supplicant profile file per used profile
// (/etc/wpasupplicant_<name>.conf) and the start script
// /etc/sysinit/wpasupplicant.conf, which starts one wpa_supplicant process
// for every device paired with a profile.
#pragma once

#include <string>

#include "list_node.h"

struct cfg_ctx;

namespace supplicant {

// The plug-in's name: the prefix of its messages and of its keys.
inline constexpr char kName[] = "wpasupplicant";

// One usable supplicant device, in the run's device list.
struct device {
  list_node link;
  const char *ifname;   // owned by the store
  const char *profile;  // owned by the store
  const char *driver;   // the driver table's spelling, or null
  bool profile_found;
};

// Names that go into file paths and into wpa_supplicant's argument words:
// letters, digits, ".", "_" and "-" only (and not empty).
bool valid_name(const char *name);

// Appends the enabled, usable devices of wpasupplicant.device.N to the list.
void collect_devices(cfg_ctx *cfg, list_node *devices);
void free_devices(list_node *devices);

// Walks the enabled profiles, marks the devices whose profile exists and
// writes the file of every profile some device uses.
void write_profiles(cfg_ctx *cfg, list_node *devices);

// The wpa_supplicant argument text of the start line (unquoted).
std::string start_arguments(cfg_ctx *cfg, list_node *devices);

// The text of /etc/sysinit/wpasupplicant.conf.
std::string script_text(cfg_ctx *cfg, list_node *devices);

// The text of the profile file of wpasupplicant.profile.M named name.
std::string profile_text(cfg_ctx *cfg, int m, const char *name);

}  // namespace supplicant
