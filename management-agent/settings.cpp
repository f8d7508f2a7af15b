// The agent's two key tables and their loading from key=value files.
#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "agent.h"
#include "jotter.h"
#include "paramdb.h"
#include "platform/paths.h"

namespace {

// Rows hold a byte offset instead of a pointer, so one table can fill both the live record and the
// scratch record of reload_device_keys.
#define MEMBER(m) offsetof(agent_context, m)

// The read community's value is never written to the log.
constexpr const char *kSecretKey = "snmpd.rocommunity";

// Each row gives the key, the field, its type, the text default and the number default. A
// KEY_STRING row must name a char * field, and a KEY_UINT32 or KEY_BOOL row a uint32_t field,
// since load_key_table writes through the offset with that type.
const key_row kAgentKeys[] = {
    {"qrux.multicast.group", MEMBER(multicast_group), KEY_STRING, "224.0.6.128", 0},
    {"qrux.multicast.port", MEMBER(multicast_port), KEY_STRING, "45144", 0},
    {"qrux.path.tessera", MEMBER(path_tessera), KEY_STRING, "/sbin/tessera", 0},
    {"qrux.path.flashup", MEMBER(path_flashup), KEY_STRING, "/sbin/flashup", 0},
    {"qrux.path.reboot", MEMBER(path_reboot), KEY_STRING, "/sbin/reboot", 0},
    {"qrux.device.name", MEMBER(device_name), KEY_STRING, nullptr, 0},
    {"qrux.heartbeat.url", MEMBER(heartbeat_url), KEY_STRING, "", 0},
    {"qrux.heartbeat.dumprequest", MEMBER(dump_request), KEY_BOOL, nullptr, 0},
    {"qrux.connection.timeout", MEMBER(connection_timeout), KEY_UINT32, nullptr, 60},
    {"qrux.connection.persistent", MEMBER(persistent), KEY_BOOL, nullptr, 0},
};

// These keys have their own table because reload_device_keys reads them again while the agent
// runs. A row added here also needs a line there that moves its value into the live record.
const key_row kDeviceKeys[] = {
    {"snmpd.status", MEMBER(snmp_enabled), KEY_BOOL, nullptr, 0},
    {"snmpd.rocommunity", MEMBER(community), KEY_STRING, "mirtal", 0},
    {"snmpd.name", MEMBER(snmp_name), KEY_STRING, "no-name", 0},
    {"device.coords.latitude", MEMBER(latitude), KEY_STRING, nullptr, 0},
    {"device.coords.longitude", MEMBER(longitude), KEY_STRING, nullptr, 0},
};

#undef MEMBER

// T has to be the real type of the field at this offset; the compiler cannot check it.
template <typename T>
T &member(agent_context *ctx, size_t offset) {
  return *reinterpret_cast<T *>(reinterpret_cast<char *>(ctx) + offset);
}

void log_row(const key_row &row, const char *text, uint32_t number) {
  bool secret = std::strcmp(row.key, kSecretKey) == 0;
  if (secret) {
    log_message(4, "'%s'\n", row.key);
  } else if (row.type == KEY_STRING) {
    log_message(4, "'%s': '%s'\n", row.key, text != nullptr ? text : "NULL");
  } else {
    log_message(4, "'%s': '%d'\n", row.key, static_cast<int>(number));
  }
}

}  // namespace

// Returns -1 before any field is touched if the store cannot be created or the file cannot be
// read. Otherwise it writes the field of each row of a known type, so a key absent from the file
// sets its field to the default instead of keeping the earlier value.
int load_key_table(agent_context *ctx, const key_row *rows, size_t count, const char *path) {
  cfg_ctx *store = cfg_create();
  if (store == nullptr) return -1;
  // An empty file is a valid configuration without keys.
  struct stat st;
  // If stat() fails, empty stays false and cfg_read_file decides whether the load fails.
  bool empty = stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
  if (!empty && cfg_read_file(store, path) < 0) {
    cfg_destroy(store);
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    const key_row &row = rows[i];
    // The lookups take a format string, so the key is passed as an argument to "%s" and not as the
    // format itself.
    bool present = cfg_key_exists(store, "%s", row.key) != 0;
    switch (row.type) {
      case KEY_STRING: {
        const char *text = present ? cfg_get_value(store, row.text_default, "%s", row.key) : row.text_default;
        qrux_set_string(&member<char *>(ctx, row.offset), text);
        log_row(row, member<char *>(ctx, row.offset), 0);
        break;
      }
      case KEY_UINT32: {
        uint32_t v = present ? cfg_get_uint32_value(store, row.number_default, "%s", row.key) : row.number_default;
        member<uint32_t>(ctx, row.offset) = v;
        log_row(row, nullptr, v);
        break;
      }
      case KEY_BOOL: {
        int def = static_cast<int>(row.number_default);
        // Switches are stored as uint32_t like the numbers, with the number default serving as the
        // default state.
        uint32_t v = static_cast<uint32_t>(present ? cfg_get_bool_value(store, def, "%s", row.key) : def);
        member<uint32_t>(ctx, row.offset) = v;
        log_row(row, nullptr, v);
        break;
      }
      default:
        log_message(2, "unknown parameter '%s' type(%d)\n", row.key, row.type);
        break;
    }
  }
  cfg_destroy(store);
  return 0;
}

int load_agent_keys(agent_context *ctx, const char *path) {
  return load_key_table(ctx, kAgentKeys, sizeof kAgentKeys / sizeof kAgentKeys[0], path);
}

int load_device_keys(agent_context *ctx, const char *path) {
  return load_key_table(ctx, kDeviceKeys, sizeof kDeviceKeys / sizeof kDeviceKeys[0], path);
}

// Reads the same file once for each table. The second load runs even if the first failed, and
// either failure makes the result -1, which ends main. The detach and verbose fields come from the
// command line, not from the file.
int load_config(agent_context *ctx, const agent_options *options) {
  // A -c path is the user's and used as given; the default is a device path.
  std::string path = options->config_path != nullptr ? options->config_path : platform::path(QRUX_CONFIG_FILE);
  int a = load_agent_keys(ctx, path.c_str());
  int d = load_device_keys(ctx, path.c_str());
  ctx->detach = options->foreground ? 0 : 1;
  ctx->verbose = options->verbose;
  return a < 0 || d < 0 ? -1 : 0;
}

int reload_device_keys(agent_context *ctx) {
  // Loaded into a scratch record first, so an unreadable file leaves every
  // value as it was.
  agent_context scratch;
  // Zeroing is required: qrux_set_string is handed the address of each old pointer, and
  // free_settings later frees all the string fields, including those that the device table never
  // sets.
  std::memset(&scratch, 0, sizeof scratch);
  if (load_device_keys(&scratch, platform::path(QRUX_RUNNING_CONFIG).c_str()) < 0) {
    free_settings(&scratch);
    return -1;
  }
  ctx->snmp_enabled = scratch.snmp_enabled;
  // Swapping moves ownership both ways: the live record takes the new strings and the scratch
  // record takes the old ones, which free_settings then releases. A plain copy would leave the
  // live record pointing at freed memory.
  std::swap(ctx->community, scratch.community);
  std::swap(ctx->snmp_name, scratch.snmp_name);
  std::swap(ctx->latitude, scratch.latitude);
  std::swap(ctx->longitude, scratch.longitude);
  free_settings(&scratch);
  return 0;
}

// Also releases firmware_revision, which main sets and no key table fills. Each pointer is nulled
// after its release, so a second call, or a call after close_multicast_socket or
// snmp_stats_shutdown has freed some of them, does no harm.
void free_settings(agent_context *ctx) {
  for (char **s : {&ctx->device_name, &ctx->snmp_name, &ctx->latitude, &ctx->longitude, &ctx->heartbeat_url,
                   &ctx->multicast_group, &ctx->multicast_port, &ctx->path_tessera, &ctx->path_flashup,
                   &ctx->path_reboot, &ctx->community, &ctx->firmware_revision}) {
    std::free(*s);
    *s = nullptr;
  }
}
