// The radio plug-in: turns the radio.* keys of the configuration into the
// radio's start and stop script /etc/sysinit/radio.conf and the three files the
// radio drivers read when they are loaded.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

struct cfg_ctx;

namespace radio {

// One row of the driver's country table; the codes are zero-padded.
struct country_code {
  uint32_t numeric;
  char alpha3[4];
  char alpha2[4];
};

// The rows before the terminating row (numeric code 0).
inline constexpr size_t country_table_rows = 252;
extern const country_code country_table[];

// The first row matching a country text: a text whose decimal value (atoi) is
// above 0 matches the numeric code; otherwise a text of three characters the
// three-letter code and one of two characters the two-letter code, both
// without regard to case. Null when nothing matches.
const country_code *find_country(const char *text);

// The text of the script: plugin_start() and plugin_stop().
std::string script_text(cfg_ctx *cfg);

// Writes /etc/atheros.conf, /etc/intersil.conf and /etc/modprobe.d/atheros.
// A file that cannot be opened is left out; the others are still written.
void write_driver_files(cfg_ctx *cfg);

// A configuration value quoted for the script: within double quotes, with a
// backslash before every backquote, double quote, backslash and dollar sign.
std::string quoted(const char *text);

}  // namespace radio
