// chanplan: which radio channels a country, band, separation, width and
// modulation allow; printed as XML or as the list of countries that have
// any, or programmed into the radio driver.
#pragma once

#include <net/if.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "paramdb.h"

namespace chanplan {

// Channel flags of the radio driver.
constexpr uint32_t kFlagCck = 0x20;
constexpr uint32_t kFlagOfdm = 0x40;
constexpr uint32_t kFlag2Ghz = 0x80;
constexpr uint32_t kFlag5Ghz = 0x100;
constexpr uint32_t kFlagRadar = 0x1000;
constexpr uint32_t kFlagStaticTurbo = 0x2000;
constexpr uint32_t kWidthTurbo = 0x2150;    // static turbo, 40 MHz
constexpr uint32_t kWidthHalf = 0x4000;     // 10 MHz
constexpr uint32_t kWidthQuarter = 0x8000;  // 5 MHz
constexpr uint32_t kTurboBits = 0x10 | 0x40 | 0x100 | 0x2000;

constexpr int kListCapacity = 16;  // entries of the channel range list
constexpr int kMaxProductRanges = 16;
constexpr int kCountry842 = 842;   // frequencies in tenths of MHz

// Driver requests.
constexpr unsigned long kSetMode = 0x8BE2;      // IEEE80211_IOCTL_SETMODE, a text argument
constexpr unsigned long kGetChanInfo = 0x8BED;  // IEEE80211_IOCTL_GETCHANINFO
constexpr unsigned long kSetChanList = 0x89F3;  // SIOCDEVPRIVATE + 3, on the radio device
constexpr int kChanInfoSize = 2048;             // reply buffer of the channel information
constexpr uint32_t kChanInfoMax = (kChanInfoSize - 8) / 8;  // records it can hold

constexpr const char *kVirtualInterface = "ath0";
constexpr const char *kProductFile = "/etc/product";
constexpr const char *kRegdomain = "/sbin/regdomain";

// One entry of the channel range list.
struct channel_range {
  uint32_t flags = 0;
  uint8_t del = 0;  // 1 delete, 0 add
  uint8_t separation = 0;
  uint16_t start = 0;  // MHz
  uint16_t end = 0;    // MHz
};

// The list handed to the radio device: u32 count, then 16 entries of 12
// bytes {u32 flags, u8 delete, u8 separation, u16 start, u16 end, u16 unused}
// in host byte order.
struct channel_range_list {
  uint32_t count = 0;
  channel_range entries[kListCapacity];
};
constexpr size_t kRangeListSize = 4 + kListCapacity * 12;
static_assert(kRangeListSize == 196, "channel range list record size");

// Encodes the list field by field into its record.
void encode_range_list(const channel_range_list &list, unsigned char out[kRangeListSize]);

// One frequency range of the product description for the radio.
struct product_range {
  std::string range;   // "start-end"
  std::string limits;  // name of its limits table
  bool has_limits = false;
};

struct plan_options {
  int country = -1;  // -1: not given
  bool xml = false;
  bool list = false;
  int max_txpower = 30;    // dBm
  uint8_t separation = 5;  // MHz; tenths of MHz for country 842
  uint32_t band = kFlag5Ghz;
  uint32_t width = 0;
  uint32_t modulation = kFlagOfdm;
  char radio[IFNAMSIZ] = "wifi0";
  std::vector<product_range> ranges;  // at most kMaxProductRanges
};

// Ends the run with an exit status; caught in main.
struct plan_exit {
  int status;
};

// --- command line (options.cpp) ----------------------------------------------

// The usage text on standard error.
void print_usage();
// Reads the command line into opts; throws plan_exit{1} after the usage for
// -h, an unknown option or an invalid value.
void parse_options(int argc, char **argv, plan_options &opts);
// The output of "/sbin/regdomain -L", one entry per line (newline kept);
// false when the command cannot be started.
bool read_regdomain_lines(std::vector<std::string> &lines);
// A country code from a number or a country name; -1 when unknown.
int resolve_country_code(const char *text);
// The same against lines already read (the first one is the header).
int resolve_country_in(const char *text, const std::vector<std::string> &lines);

// --- product description (product.cpp) ---------------------------------------

// Transmit power, country lock, band and frequency ranges of the radio.
void read_product_radio(plan_options &opts);
// The same from a loaded product description (the country lock and ranges).
void apply_product(cfg_ctx *store, plan_options &opts);
// Adds the product ranges to the list. 0, or -1 when /etc/product cannot be
// read.
int build_product_ranges(channel_range_list &list, plan_options &opts);
int build_product_ranges_from(cfg_ctx *store, channel_range_list &list, const plan_options &opts);
// "start-end" into the entry; -1 (logged) when malformed.
int parse_range(channel_range &entry, const char *text);
int clip_range_to_limits(channel_range &entry, cfg_ctx *store, const char *table, const plan_options &opts);
int split_range_by_dfs(channel_range &entry, cfg_ctx *store, const char *table, const plan_options &opts);
// The channel items of the product ranges, appended to out.
void print_product_channels_xml(std::string &out, int capacity, const plan_options &opts);
void print_product_channels_xml_from(std::string &out, cfg_ctx *store, int capacity, const plan_options &opts);
void print_limits_table_xml(std::string &out, cfg_ctx *store, const char *table_prefix, const char *suffix,
                            const plan_options &opts);

// --- ranges (ranges.cpp) -----------------------------------------------------

int width_allowed(const plan_options &opts);
int chan_width_step(uint32_t flags);
bool has_turbo_bits(uint32_t width);

// One channel of the driver's channel information.
struct driver_channel {
  uint16_t freq;
  uint16_t flags;
};

// The option adjustments that apply to the driver's channels.
void adjust_driver_options(plan_options &opts);
// Merges the driver's channels into ranges appended to the list, up to
// capacity entries.
void merge_driver_channels(const std::vector<driver_channel> &chans, channel_range_list &list, int capacity,
                           const plan_options &opts);
// Requests the driver's channels for the country and merges them; throws
// plan_exit{1} when the request fails.
int build_driver_ranges(channel_range_list &list, int capacity, plan_options &opts);

// The channel items of one range, appended to out.
void print_range_channels_xml(std::string &out, const channel_range &entry, const plan_options &opts);

// The first failing entry's message (already logged), or 0 when all pass.
const char *validate_range_list(const channel_range_list &list);
// The driver mode for band, width and modulation, or null.
const char *mode_text(const plan_options &opts);

// --- driver (driver.cpp) -----------------------------------------------------

// A wireless-extension request on the interface; -1 (and perror) on failure.
int madwifi_priv_ioctl(const char *ifname, unsigned long request, void *buffer, int length);
// The driver's channels for a country; false when the request fails.
bool get_channel_info(int country, std::vector<driver_channel> &chans);
bool country_has_channels(int country, const plan_options &opts);
// The regdomain lines of the countries with channels, appended to out.
void list_regdomains(std::string &out, const plan_options &opts);
// Hands the list to the driver: ath0 down, mode reset, list, mode, flags
// restored. Returns the exit status.
int program_driver(const channel_range_list &list, const plan_options &opts);

}  // namespace chanplan
