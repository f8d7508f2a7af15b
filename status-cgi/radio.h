// The status CGI's radio record: the wireless state of an interface with the
// product's limits of its radio, minimum transmit power included.
#pragma once

#include "helm_wireless.h"

struct radio_cgi_limits {
  bool antenna_gain_valid;
  int antenna_gain;
  bool txpower_offset_valid;
  int txpower_offset;
  bool frequency_offset_valid;
  int frequency_offset;
  bool min_txpower_valid;
  int min_txpower;
  const char *allowed_modulations;  // "OFDM" once the parent radio is known
  const char *ieee_band;            // "5GHz" once the parent radio is known
};

struct radio_info {
  wireless_info wireless;  // vendor and the vx counters are left empty
  radio_cgi_limits limits;
};

void read_radio_info(radio_info *info, const char *ifname);
