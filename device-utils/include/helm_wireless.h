// libhelm: state of a wireless interface (a virtual interface such as ath0 on
// the radio device wifi0) through the wireless-extension requests and the
// radio driver's /proc files, the radio limits that the product description
// states for its radio, and speed, duplex and link of an Ethernet interface
// through the ethtool request.
//
// All requests go through one cached datagram socket; failing to create it
// ends the process through die(). Every getter returns 0 on success and -1
// when its request or file fails, leaving its fields as they were.
// Single-threaded use only.
#pragma once

// <net/if.h> first: the kernel's wireless header then leaves its own copy of
// the interface records out.
#include <net/if.h>
#include <linux/wireless.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The radio driver's private request for the channels of a country. The
// buffer of IW_CHANINFO_SIZE bytes holds: u32 country code (in), u32 number
// of channels (out), then that many 8-byte records {u16 MHz, u16 channel
// flags, 4 bytes unused}, host byte order.
#define IEEE80211_IOCTL_GETCHANINFO 0x8BED
#define IW_CHANINFO_SIZE 2048

// What the product description says about the interface's radio. The texts
// point into the product store and stay valid until it is closed.
struct radio_limits {
  bool antenna_gain_valid;
  int antenna_gain;
  bool txpower_offset_valid;
  int txpower_offset;
  bool frequency_offset_valid;
  int frequency_offset;
  const char *allowed_modulations;
  const char *ieee_band;
};

struct wireless_info {
  const char *ifname;         // borrowed from the caller
  const char *vendor;         // cpu_vendor()
  char protocol[17];          // SIOCGIWNAME
  char essid[64];             // SIOCGIWESSID
  int essid_length;
  int essid_flags;            // non-zero when a network name is set
  int mode;                   // SIOCGIWMODE, 0..6 (IW_OPERATION_MODE)
  struct sockaddr ap_addr;    // SIOCGIWAP; the MAC in the first 6 bytes of sa_data
  int bitrate;                // SIOCGIWRATE, bit/s
  int bitrates[32];           // of the range record
  double frequency;           // SIOCGIWFREQ, Hz
  int channel;                // of the range record for exactly that frequency, or 0
  uint8_t level;              // SIOCGIWSTATS, as the driver reports them
  uint8_t noise;
  uint16_t encoding_flags;    // SIOCGIWENCODE
  int txpower;                // SIOCGIWTXPOW, 0 when disabled
  uint32_t tx_total, tx_retry, rx_total, rx_errors;  // vx_remote_stats
  int64_t init_ms, scan_ms, auth_ms, assoc_ms, run_ms;  // state_cnt
  struct radio_limits limits;
};

// "Auto", "Ad-Hoc", "Managed", "Master", "Repeater", "Secondary", "Monitor".
DEVICE_EXPORT extern const char *const IW_OPERATION_MODE[7];

struct eth_link_info {
  const char *ifname;
  uint16_t speed;   // Mb/s
  uint8_t duplex;   // 0 half, 1 full
  uint8_t link;     // 1 with link
};

DEVICE_EXPORT int ioctl_socket(void);
DEVICE_EXPORT void ioctl_close(void);

DEVICE_EXPORT int iw_capable(const char *ifname);
DEVICE_EXPORT int iw_ieee_name(struct wireless_info *info, const char *ifname);
DEVICE_EXPORT int iw_essid(struct wireless_info *info, const char *ifname);
DEVICE_EXPORT int iw_operation_mode(struct wireless_info *info, const char *ifname);
DEVICE_EXPORT int iw_freq_channel(struct wireless_info *info, const char *ifname);
DEVICE_EXPORT int iw_ap_addr(struct wireless_info *info, const char *ifname);
DEVICE_EXPORT int iw_current_bit_rate(struct wireless_info *info, const char *ifname);
DEVICE_EXPORT int iw_bitrates(struct wireless_info *info, const char *ifname);
DEVICE_EXPORT int iw_rssi(struct wireless_info *info, const char *ifname);
DEVICE_EXPORT int iw_encoding_flags(struct wireless_info *info, const char *ifname);
DEVICE_EXPORT int iw_txpower(struct wireless_info *info);
DEVICE_EXPORT int iw_tx_retry(struct wireless_info *info, const char *ifname);
DEVICE_EXPORT int iw_tx_total(struct wireless_info *info, const char *ifname);
DEVICE_EXPORT int iw_rx_errors(struct wireless_info *info, const char *ifname);
DEVICE_EXPORT int iw_rx_total(struct wireless_info *info, const char *ifname);
DEVICE_EXPORT int iw_read_states(struct wireless_info *info);
// The interface's range record, sizeof(struct iw_range) bytes into range.
DEVICE_EXPORT int get_range_info(const char *ifname, struct iw_range *range);
DEVICE_EXPORT double iw_freq2double(const struct iw_freq *freq);
// The driver's channels for the country code value into buffer, which must
// hold IW_CHANINFO_SIZE bytes (layout above).
DEVICE_EXPORT int iw_get_channels(const char *ifname, uint32_t value, void *buffer);
// The first line of /proc/sys/net/<ifname>/%parent, right-trimmed.
DEVICE_EXPORT int iw_parent_name(const char *ifname, char *buffer, int size);
// "product.countrycode" of the product description, or null.
DEVICE_EXPORT const char *iw_countrycode_limits(void);
DEVICE_EXPORT const char *iw_operation_mode2str(int mode);
DEVICE_EXPORT const char *iw_security_mode2str(uint16_t flags);
DEVICE_EXPORT const char *iw_bandwidth2str(const struct wireless_info *info);
// Everything above for one interface. Always 0.
DEVICE_EXPORT int iw_info(struct wireless_info *info, const char *ifname);

DEVICE_EXPORT int eth_capable(const char *ifname);
DEVICE_EXPORT int eth_info(struct eth_link_info *record);

#ifdef __cplusplus
}
#endif
