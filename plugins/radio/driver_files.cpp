// The files the radio drivers read when they are loaded: /etc/atheros.conf and
// /etc/intersil.conf (key=value settings) and /etc/modprobe.d/atheros (the
// options line of the Atheros PCI driver module). They carry the outdoor
// switch, the extended channel mode, the regulatory domain and the country,
// translated through the country table.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "jotter.h"
#include "paramdb.h"
#include "platform/paths.h"
#include "radio.h"

namespace radio {

const country_code *find_country(const char *text) {
  if (text == nullptr) return nullptr;
  const int number = atoi(text);
  const size_t length = strlen(text);
  for (const country_code *row = country_table; row->numeric != 0; ++row) {
    if (number > 0) {
      if (row->numeric == static_cast<uint32_t>(number)) return row;
    } else if (length == 3) {
      if (strcasecmp(text, row->alpha3) == 0) return row;
    } else if (length == 2) {
      if (strcasecmp(text, row->alpha2) == 0) return row;
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

namespace {

// The country as the files give it: the table row, or the text "0" that
// asks for country code 0.
struct country {
  const char *text;
  const country_code *row;
  bool zero;
};

// The numeric country line of atheros.conf and the module options, or a log
// line when the country is not known.
bool numeric_country(const country &c, int *code) {
  if (c.row != nullptr) {
    *code = static_cast<int>(c.row->numeric);
    return true;
  }
  if (c.zero) {
    *code = 0;
    return true;
  }
  log_message(2, "Ignoring invalid country code (%s)\n", c.text);
  return false;
}

struct optional_flag {
  bool present;
  int value;
};

optional_flag flag(cfg_ctx *cfg, const char *key, int fallback) {
  if (!cfg_key_exists(cfg, "%s", key)) return {false, 0};
  return {true, cfg_get_bool_value(cfg, fallback, "%s", key) ? 1 : 0};
}

void write_atheros_conf(const country &c, optional_flag outdoor, optional_flag xchanmode) {
  FILE *f = cfg_fopen(platform::path("/etc/atheros.conf").c_str(), "w");
  if (f == nullptr) return;
  if (outdoor.present) fprintf(f, "%s=%d\n", "outdoor", outdoor.value);
  if (xchanmode.present) fprintf(f, "%s=%d\n", "xchanmode", xchanmode.value);
  int code;
  if (numeric_country(c, &code)) fprintf(f, "%s=%d\n", "countrycode", code);
  cfg_fclose(f, 0500);
}

void write_intersil_conf(cfg_ctx *cfg, const country &c, optional_flag outdoor) {
  FILE *f = cfg_fopen(platform::path("/etc/intersil.conf").c_str(), "w");
  if (f == nullptr) return;
  if (outdoor.present) fprintf(f, "%s=%d\n", "outdoor", outdoor.value);
  fputs("devname=ath0\n", f);
  if (cfg_key_exists(cfg, "radio.regdomain"))
    fprintf(f, "%s=%d\n", "regdomain", static_cast<int>(cfg_get_uint32_value(cfg, 48, "radio.regdomain")));
  if (c.row != nullptr) fprintf(f, "%s=%s\n", "countrycode", c.row->alpha2);
  cfg_fclose(f, 0500);
}

void write_module_options(const country &c, optional_flag outdoor, optional_flag xchanmode) {
  FILE *f = cfg_fopen(platform::path("/etc/modprobe.d/atheros").c_str(), "w");
  if (f == nullptr) return;
  fputs("options ath_pci autocreate=none", f);
  if (outdoor.present) fprintf(f, " %s=%d", "outdoor", outdoor.value);
  if (xchanmode.present) fprintf(f, " %s=%d", "xchanmode", xchanmode.value);
  int code;
  if (numeric_country(c, &code)) fprintf(f, " %s=%d", "countrycode", code);
  fputc('\n', f);
  cfg_fclose(f, 0500);
}

}  // namespace

void write_driver_files(cfg_ctx *cfg) {
  country c;
  c.text = cfg_get_value(cfg, "US", "radio.countrycode");
  c.row = find_country(c.text);
  c.zero = c.row == nullptr && strcmp(c.text, "0") == 0;
  const optional_flag outdoor = flag(cfg, "radio.outdoor", 0);
  const optional_flag xchanmode = flag(cfg, "radio.xchanmode", 1);
  write_atheros_conf(c, outdoor, xchanmode);
  write_intersil_conf(cfg, c, outdoor);
  write_module_options(c, outdoor, xchanmode);
}

}  // namespace radio
