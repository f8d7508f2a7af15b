// The radio's start and stop script /etc/sysinit/radio.conf.
//
// plugin_start creates and configures every enabled wireless interface with
// the madwifi tools, the channel planner and writes to the driver's
// /proc/sys/dev entries; plugin_stop takes the interfaces down again. Every
// command is one block that traces itself through $debug and reports whether
// it succeeded, so a failing command never stops the script.
//
// Every text taken from the configuration goes into a command quoted by
// shell_quote_escape: a value reaches the command as one literal argument and
// can never add words or commands to the script. The one exception is
// radio.N.script, a command line the administrator wants run as written.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>

#include "jotter.h"
#include "paramdb.h"
#include "paramdb_owner.h"
#include "radio.h"

namespace radio {

std::string quoted(const char *text) {
  char *q = shell_quote_escape(text != nullptr ? text : "");
  if (q == nullptr) throw std::bad_alloc();
  std::string out(q);
  free(q);
  return out;
}

namespace {

__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n < 0) throw std::bad_alloc();
  std::string out(text, static_cast<size_t>(n));
  free(text);
  return out;
}

std::string q(const char *text) { return quoted(text); }
std::string q(const std::string &text) { return quoted(text.c_str()); }

// One command block of the script.
void block(std::string &out, const char *label, const std::string &command) {
  out += "\t$debug \"Run once '";
  out += label;
  out += "'\"\n\t$debug ";
  out += quoted(command.c_str());
  out += "\n\t";
  out += command;
  out += "\n\tif [ $? -eq 0 ]; then\n\t\t$debug \"'";
  out += label;
  out += "' done.\"\n\telse\n\t\t$debug \"'";
  out += label;
  out += "' failed.\"\n\tfi\n";
}

// The attribute (freq or bw) of the first enabled radio.N.chanattr.M entry
// whose channel text equals the wanted channel exactly, or null.
const char *channel_attribute(cfg_ctx *cfg, int n, const char *channel, const char *attribute) {
  if (channel == nullptr) return nullptr;
  std::string prefix = format("radio.%d.chanattr", n);
  paramdb::iterator_owner w(cfg_create_index_iterator(cfg, prefix.c_str(), "channel"));
  for (cfg_iterator *at = w.it; at != nullptr; at = at->next(at)) {
    int m = at->index(at);
    if (strcmp(at->value(at), channel) != 0) continue;
    if (!cfg_get_bool_value(cfg, 1, "radio.%d.chanattr.%d.status", n, m)) continue;
    return cfg_get(cfg, "radio.%d.chanattr.%d.%s", n, m, attribute);
  }
  return nullptr;
}

// The 256-bit map of the channels allowed for automatic selection: bit
// (channel - 1) for every enabled radio.N.autochannel.M.channel from 1 to 255.
bool autochannel_map(cfg_ctx *cfg, int n, unsigned char map[32]) {
  memset(map, 0, 32);
  bool any = false;
  std::string prefix = format("radio.%d.autochannel", n);
  paramdb::iterator_owner w(cfg_create_index_iterator(cfg, prefix.c_str(), "channel"));
  for (cfg_iterator *at = w.it; at != nullptr; at = at->next(at)) {
    int m = at->index(at);
    unsigned channel = at->uint8(at, 0);
    if (channel == 0) continue;
    if (!cfg_get_bool_value(cfg, 1, "radio.%d.autochannel.%d.status", n, m)) continue;
    map[(channel - 1) / 8] |= static_cast<unsigned char>(1u << ((channel - 1) % 8));
    any = true;
  }
  return any;
}

// The exact width word the channel planner's -w accepts for a configured
// width, or null for full rate, another value or none. The configuration may
// hold the width in any case; the planner wants it in lower case.
const char *planner_width(const char *width) {
  static const char *const words[] = {"half", "quarter", "sturbo"};
  if (width == nullptr) return nullptr;
  for (const char *word : words)
    if (strcasecmp(width, word) == 0) return word;
  return nullptr;
}

// Band and modulation of radio.N.ieee_mode, and the width it presets.
struct ieee_mode {
  const char *band;
  const char *modulation;
  const char *width;
};

ieee_mode band_and_modulation(const char *mode) {
  if (strcasecmp(mode, "a") == 0) return {"5G", "OFDM", nullptr};
  if (strcasecmp(mode, "ast") == 0) return {"5G", "OFDM", "sturbo"};
  if (strcasecmp(mode, "b") == 0) return {"2G", "CCK", nullptr};
  if (strcasecmp(mode, "g") == 0) return {"2G", "OFDM", nullptr};
  log_message(2, "Wrong ieee mode [%s] - using auto\n", mode);
  return {"5G", "OFDM", nullptr};
}

// The blocks of one configured radio N with device counter k.
void write_radio(std::string &out, cfg_ctx *cfg, int n, int k, const char *devname) {
  std::string device;
  const char *parent = cfg_get(cfg, "radio.%d.parent", n);
  if (parent != nullptr)
    device.assign(parent, strnlen(parent, 15));
  else
    device = format("wifi%d", k);
  const std::string dev = q(devname);
  const std::string wifi = format("wifi%d", k);  // the antenna entries' device

  const char *mode = cfg_get_value(cfg, "master", "radio.%d.mode", n);
  const bool station = strcasecmp(mode, "managed") == 0;
  block(out, "set_mode",
        "/sbin/wlanconfig " + dev + " create wlandev " + q(device) + " wlanmode " +
            (strcasecmp(mode, "master") == 0 ? "ap" : "sta"));

  // The channel planner programs the driver's channel list for the country,
  // band, modulation and width.
  ieee_mode im = band_and_modulation(cfg_get_value(cfg, "0", "radio.%d.ieee_mode", n));
  const char *channel = cfg_get_value(cfg, "0", "radio.%d.channel", n);
  const char *width = im.width;
  if (const char *configured = cfg_get(cfg, "radio.%d.chanwidth", n)) {
    width = configured;
  } else if (const char *bw = channel_attribute(cfg, n, channel, "bw")) {
    width = bw;
  }
  std::string planner = "/sbin/chanplan -i " + q(parent != nullptr ? parent : "wifi0") + " -c " +
                        q(cfg_get_value(cfg, "US", "radio.countrycode")) + " -b " + im.band + " -m " +
                        im.modulation;
  if (const char *word = planner_width(width)) {
    planner += " -w ";
    planner += word;
  }
  block(out, "radio_chanattr", planner);

  // The channel: automatic selection among the allowed channels, a fixed
  // frequency (given in MHz, written in Hz) or a fixed channel.
  const char *frequency = cfg_get(cfg, "radio.%d.frequency", n);
  if (frequency == nullptr) frequency = channel_attribute(cfg, n, channel, "freq");
  if (cfg_get_bool_value(cfg, 0, "radio.%d.autochannel.status", n) && !station) {
    unsigned char map[32];
    if (autochannel_map(cfg, n, map)) {
      std::string list = "/sbin/iwpriv " + dev + " setchanlist";
      for (unsigned char byte : map) list += format(" %d", byte);
      block(out, "set_chan_list", list);
    }
    block(out, "set_channel", "/sbin/iwconfig " + dev + " channel 0");
  } else if (frequency != nullptr) {
    block(out, "set_channel",
          "/sbin/iwconfig " + dev + (station ? " freq 0" : " freq " + q(frequency) + "000000"));
  } else {
    block(out, "set_channel", "/sbin/iwconfig " + dev + (station ? " channel 0" : " channel " + q(channel)));
  }

  const char *rate_max = cfg_get(cfg, "radio.%d.rate.max", n);
  const bool has_max = rate_max != nullptr && *rate_max != '\0';
  const bool rate_auto = cfg_get_bool_value(cfg, 1, "radio.%d.rate.auto", n) || !has_max;
  block(out, "set_rate",
        format("%s %s rate %s%s%s", "iwconfig", dev.c_str(), has_max ? q(rate_max).c_str() : "",
               has_max && rate_auto ? " " : "", rate_auto ? "auto" : ""));
  block(out, "set_frag",
        "/sbin/iwconfig " + dev + " frag " + q(cfg_get_value(cfg, "off", "radio.%d.frag", n)));
  block(out, "set_rts", "/sbin/iwconfig " + dev + " rts " + q(cfg_get_value(cfg, "off", "radio.%d.rts", n)));
  block(out, "set_txpower",
        "/sbin/iwconfig " + dev + " txpower " + q(cfg_get_value(cfg, "auto", "radio.%d.txpower", n)));

  // The antenna entries are those of wifiK, whatever the radio's parent.
  block(out, "set_rxantenna",
        format("echo %d > \"/proc/sys/dev/%s/rxantenna\"",
               static_cast<int>(cfg_get_uint32_value(cfg, 1, "radio.%d.rx_antenna", n)), wifi.c_str()));
  block(out, "set_diversity",
        format("echo %d > \"/proc/sys/dev/%s/diversity\"",
               cfg_get_bool_value(cfg, 1, "radio.%d.rx_antenna_diversity", n) ? 1 : 0, wifi.c_str()));
  if (cfg_get_bool_value(cfg, 1, "radio.%d.tx_antenna_diversity", n))
    block(out, "set_txantenna", format("echo 0 > \"/proc/sys/dev/%s/txantenna\"", wifi.c_str()));
  else
    block(out, "set_txantenna",
          format("echo %d > \"/proc/sys/dev/%s/txantenna\"",
                 static_cast<int>(cfg_get_uint32_value(cfg, 1, "radio.%d.tx_antenna", n)), wifi.c_str()));

  const std::string proc = "/proc/sys/dev/" + q(device) + "/";
  struct timing {
    const char *label, *key, *entry;
    uint32_t fallback;
  };
  static const timing timings[] = {{"set_acktimeout", "acktimeout", "acktimeout", 48},
                                   {"set_ctstimeout", "ctstimeout", "ctstimeout", 25},
                                   {"set_slottime", "slottime", "slottime", 9}};
  for (const timing &t : timings) {
    if (!cfg_key_exists(cfg, "radio.%d.%s", n, t.key)) continue;
    block(out, t.label,
          format("echo %d > %s%s\n",
                 static_cast<int>(cfg_get_uint32_value(cfg, t.fallback, "radio.%d.%s", n, t.key)),
                 proc.c_str(), t.entry));
  }

  // The branded radio-link mode.
  if (cfg_get_bool_value(cfg, 0, "radio.%d.vx.status", n)) {
    block(out, "enable_vexlinq", "echo 1 > " + proc + "vexlinq");
    block(out, "disable_bgscan", "iwpriv ath0 bgscan 0");
    if (cfg_get_bool_value(cfg, 0, "radio.%d.vx.debug", n))
      block(out, "enable_vx_debug", "echo 1 > " + proc + "vx_debug");
    struct entry {
      const char *label, *key, *entry;
    };
    static const entry rates[] = {{"set_vx_txqlenmax", "txqlenmax", "vx_txqlenmax"},
                                  {"set_vx_datarate", "datarate", "vx_datarate"},
                                  {"set_vx_ackrate", "ackrate", "vx_ackrate"}};
    for (const entry &e : rates) {
      unsigned long value = cfg_get_uint32_value(cfg, 0, "radio.%d.vx.%s", n, e.key);
      if (value != 0) block(out, e.label, format("echo %lu > %s%s", value, proc.c_str(), e.entry));
    }
    unsigned long ffmaxlen = cfg_get_uint32_value(cfg, 65535, "radio.%d.vx.ffmaxlen", n);
    if (ffmaxlen <= 3030)
      block(out, "set_vx_ackrate", format("echo %lu > %sffmaxlen", ffmaxlen, proc.c_str()));
    unsigned long aggregation = cfg_get_uint32_value(cfg, 0, "radio.%d.vx.aggregation", n);
    if (aggregation != 0)
      block(out, "set_vx_maxaggregation",
            format("echo %lu > %svx_maxaggregation", aggregation, proc.c_str()));
  }

  if (cfg_key_exists(cfg, "radio.%d.turbo", n))
    block(out, "set_turbo",
          format("%s %s turbo %d", "iwpriv", dev.c_str(),
                 cfg_get_bool_value(cfg, 0, "radio.%d.turbo", n) ? 1 : 0));
  if (cfg_key_exists(cfg, "radio.%d.ani", n))
    block(out, "set_ani",
          format("echo %d > %sani\n", cfg_get_bool_value(cfg, 1, "radio.%d.ani", n) ? 1 : 0, proc.c_str()));
  if (cfg_key_exists(cfg, "radio.%d.dfs", n))
    block(
        out, "set_ani",
        format("%s %s dfs %d", "iwpriv", dev.c_str(), cfg_get_bool_value(cfg, 0, "radio.%d.dfs", n) ? 1 : 0));
}

void write_start(std::string &out, cfg_ctx *cfg) {
  out += "plugin_start() {\n";
  int k = -1;
  paramdb::iterator_owner w(cfg_create_index_iterator(cfg, "radio", "status"));
  for (cfg_iterator *at = w.it; at != nullptr; at = at->next(at)) {
    int n = at->index(at);
    const char *script = cfg_get(cfg, "radio.%d.script", n);
    if (script != nullptr && *script != '\0') {
      block(out, "extra_radio_cmd", script);
      continue;
    }
    if (!at->boolean(at, 1)) continue;
    const char *devname = cfg_get(cfg, "radio.%d.devname", n);
    if (devname == nullptr || *devname == '\0') break;
    ++k;
    write_radio(out, cfg, n, k, devname);
  }
  out += "\ttrue\n}\n";
}

// Takes down every radio that has an interface name, whatever its status.
void write_stop(std::string &out, cfg_ctx *cfg) {
  out += "plugin_stop() {\n";
  paramdb::iterator_owner w(cfg_create_index_iterator(cfg, "radio", "devname"));
  for (cfg_iterator *at = w.it; at != nullptr; at = at->next(at)) {
    const char *devname = at->value(at);
    if (devname == nullptr || *devname == '\0') break;
    block(out, "radio_down", "/sbin/ifconfig " + q(devname) + " down");
    block(out, "radio_down", "/sbin/wlanconfig " + q(devname) + " destroy");
  }
  out += "\ttrue\n}\n";
}

}  // namespace

std::string script_text(cfg_ctx *cfg) {
  std::string out;
  write_start(out, cfg);
  write_stop(out, cfg);
  return out;
}

}  // namespace radio
