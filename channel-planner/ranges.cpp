// Ranges from the driver's channel information, the channel items of a
// range, the validation of the list and the driver mode.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "chanplan.h"

namespace chanplan {

// Converts the driver's channel information into ranges and serves the later steps that encode,
// print and validate such ranges. build_driver_ranges adjusts the options before it merges
// channels, because the merged entries carry the options' band, width and modulation as flags. The
// merge relies on the channels being adjacent in the driver's order and appends to whatever the
// list already holds. The same options decide the widths and power values in the XML and the mode
// text.
bool has_turbo_bits(uint32_t width) { return (width & kTurboBits) != 0; }

// The turbo bits win over half and quarter, and no width bit at all means 20 MHz. The result is
// what a limits table's allowed widths are searched for.
int width_allowed(const plan_options &opts) {
  if (has_turbo_bits(opts.width)) return 40;
  if (opts.width & kWidthHalf) return 10;
  if (opts.width & kWidthQuarter) return 5;
  return 20;
}

// Gives the largest gap in MHz at which the next channel still continues a range. Static turbo is
// tested first because it must win over the band flags.
int chan_width_step(uint32_t flags) {
  if (flags & kFlagStaticTurbo) return 40;
  if (flags & kFlag5Ghz) return 20;
  if (flags & kFlag2Ghz) return 5;
  return 0;
}

// Writes a 4-byte count followed by 12 bytes per slot: flags at 0, del at 4, separation at 5,
// start at 6 and end at 8, in the host's byte order. The last two bytes of a slot stay zero from
// the memset. Slot 2 begins at 4 + 24 = 28.
void encode_range_list(const channel_range_list &list, unsigned char out[kRangeListSize]) {
  memset(out, 0, kRangeListSize);
  memcpy(out, &list.count, 4);
  for (int i = 0; i < kListCapacity; ++i) {
    const channel_range &e = list.entries[i];
    unsigned char *p = out + 4 + 12 * i;
    memcpy(p, &e.flags, 4);
    p[4] = e.del;
    p[5] = e.separation;
    memcpy(p + 6, &e.start, 2);
    memcpy(p + 8, &e.end, 2);
  }
}

// CCK is not used at 5 GHz, so it becomes OFDM there. At 2 GHz, CCK and turbo fall back to the
// full width, while OFDM keeps half or quarter.
void adjust_driver_options(plan_options &opts) {
  if (opts.modulation == kFlagCck && opts.band == kFlag5Ghz) opts.modulation = kFlagOfdm;
  if (opts.band == kFlag2Ghz) {
    if (opts.modulation == kFlagCck)
      opts.width = 0;
    else if (has_turbo_bits(opts.width))
      opts.width = 0;
  }
}

// Joins neighbouring channels into ranges, cutting at gaps and at changes of the radar bit. With
// separation 5, channels 5180 to 5240 followed by radar channels 5260 to 5320 give 5180-5240 and
// 5245-5320; a jump to 5745 then starts a new range there.
void merge_driver_channels(const std::vector<driver_channel> &chans, channel_range_list &list, int capacity,
                           const plan_options &opts) {
  if (capacity > kListCapacity) capacity = kListCapacity;
  const size_t n = chans.size();
  if (n == 0 || static_cast<int>(list.count) >= capacity) return;
  channel_range *cur = &list.entries[list.count];
  *cur = channel_range{};
  // Completes the open range. The count grows only here, so a range still being extended is not
  // yet part of the list.
  auto close = [&](bool radar) {
    cur->flags = opts.band | opts.width | opts.modulation | (radar ? kFlagRadar : 0);
    cur->del = 0;
    cur->separation = opts.separation;
    ++list.count;
  };
  // Each channel is compared with the next one: the walk ends before the
  // last channel, which closes the open range below.
  for (size_t i = 0; i + 1 < n; ++i) {
    const driver_channel &c = chans[i];
    const driver_channel &next = chans[i + 1];
    if ((c.flags & opts.band) == 0) continue;
    // A start of 0 marks a slot in which no range has been opened.
    if (cur->start == 0) cur->start = cur->end = c.freq;
    unsigned step = static_cast<unsigned>(chan_width_step(c.flags));
    bool radar = (c.flags & kFlagRadar) != 0;
    bool near = next.freq <= c.freq + step;
    if (near && (next.flags & kFlagRadar) == (c.flags & kFlagRadar)) {
      cur->end = next.freq;
      continue;
    }
    close(radar);
    if (static_cast<int>(list.count) >= capacity) return;  // full: nothing stays open
    cur = &list.entries[list.count];
    *cur = channel_range{};
    if (near)  // the radar bit changed: the new range starts one separation on
      cur->start = cur->end = static_cast<uint16_t>(c.freq + opts.separation);
    else
      cur->start = cur->end = next.freq;
  }
  const driver_channel &last = chans[n - 1];
  if ((last.flags & opts.band) == 0) return;
  if (cur->start == 0) cur->start = last.freq;
  // The open range reaches the last channel and carries its radar bit.
  cur->end = last.freq;
  close((last.flags & kFlagRadar) != 0);
}

// Throws status 1 before the list is touched when the driver gives no channel information.
int build_driver_ranges(channel_range_list &list, int capacity, plan_options &opts) {
  adjust_driver_options(opts);
  std::vector<driver_channel> chans;
  if (!get_channel_info(opts.country, chans)) {
    fprintf(stderr, "unable to get channel information\n");
    throw plan_exit{1};
  }
  merge_driver_channels(chans, list, capacity, opts);
  return 0;
}

namespace {

// Frequencies in the units of the XML: tenths of MHz for country 842 (a
// frequency not on a 5 MHz step stands for the half MHz above it), else MHz.
uint32_t chan_freq_units(uint32_t f, const plan_options &opts) {
  if (opts.country != kCountry842) return f;
  // 4942 becomes 49425, printed as 4942.5, while 4945 becomes 49450.
  return 10 * f + (f % 5 != 0 ? 5 : 0);
}

void append(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string &out, const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would need, so the count is held to the 255
  // characters the buffer can contain.
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

// Prints the channels from start to end, both included when the step meets the end: 5180-5200 with
// separation 20 gives 5180 and 5200. The entry's separation wins over the options' one. The power
// is repeated once for each listed width.
void print_range_channels_xml(std::string &out, const channel_range &entry, const plan_options &opts) {
  uint32_t first = chan_freq_units(entry.start, opts), last = chan_freq_units(entry.end, opts);
  uint32_t step = entry.separation != 0 ? entry.separation : opts.separation;
  int p = opts.max_txpower;
  for (uint32_t v = first; v <= last; v += step) {
    out += " <channel>\n";
    if (opts.country == kCountry842)
      append(out, "  <freq>%.1f</freq>\n", v / 10.0);
    else
      append(out, "  <freq>%u</freq>\n", v);
    if (opts.band == kFlag5Ghz) {
      out += "  <allowed-widths>5/10/20/40</allowed-widths>\n";
      append(out, "  <max-txpower>%d/%d/%d/%d</max-txpower>\n", p, p, p, p);
    } else if (opts.modulation == kFlagOfdm) {
      out += "  <allowed-widths>5/10/20</allowed-widths>\n";
      append(out, "  <max-txpower>%d/%d/%d</max-txpower>\n", p, p, p);
    } else {
      out += "  <allowed-widths>20</allowed-widths>\n";
      append(out, "  <max-txpower>%d</max-txpower>\n", p);
    }
    out += "  <max-eirp></max-eirp>\n";
    out += " </channel>\n";
    // A step of 0 would repeat the first channel forever, so only that one is printed.
    if (step == 0) break;
  }
}

// Returns the message for the first bad entry, or null when all pass. The raster is tested on the
// start frequency; the end only helps to choose the rule from 4800 up.
const char *validate_range_list(const channel_range_list &list) {
  for (uint32_t i = 0; i < list.count && i < static_cast<uint32_t>(kListCapacity); ++i) {
    const channel_range &e = list.entries[i];
    int f = e.start, end = e.end, s = e.separation;
    const char *msg = nullptr;
    if (f < 4800) {
      // 2412 passes by the first remainder (220) and 2484 by the second (260); 2410 fails both.
      if ((f - 2192) % 5 != 0 && (f - 2224) % 5 != 0)
        msg = "Invalid frequency. Frequency must meet conditions:\t\t(freq - 2192) % 5 = 0 or (freq - 2224) % 5 = 0\n";
    } else if (f <= 5435 && end <= 5435) {
      if (f % 5 != 0 && f % 5 != 2)
        msg = "Invalid frequency. Frequency must meet condition: freq % 5 = 0 or freq % 2 = 0\n";
    } else if (f % 5 != 0) {
      msg = "Invalid frequency. Frequency must meet condition: freq % 5 = 0\n";
    }
    if (msg == nullptr && s % 5 != 0)
      msg = "Invalid channel separation. It must meet condition: sep % 5 = 0\n";
    if (msg != nullptr) {
      syslog(LOG_ERR, "%s", msg);
      return msg;
    }
  }
  return nullptr;
}

// Returns null when band and modulation name no mode, so a caller must test the result before
// using it as text.
const char *mode_text(const plan_options &opts) {
  if (opts.band == kFlag5Ghz) return has_turbo_bits(opts.width) ? "11ast" : "11a";
  if (opts.band == kFlag2Ghz) {
    if (opts.modulation == kFlagOfdm) return "11g";
    if (opts.modulation == kFlagCck) return "11b";
  }
  return nullptr;
}

}  // namespace chanplan
