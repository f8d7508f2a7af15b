// The product description's part in a plan: the transmit power offset, the
// country lock, the radio's band and frequency ranges, and the limits tables
// that clip and split those ranges.
#include <iwlib.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>

#include "chanplan.h"
#include "indexed_key.h"
#include "paramdb_owner.h"
#include "platform/paths.h"

namespace chanplan {

namespace {

// Fills the plan options from the product description and turns its frequency ranges into channel
// range entries or channel XML. The radio's own power limit is read first; the description then
// adds its offset, settles country and band, and queues its ranges in opts.ranges. The range
// builder and the XML printer both work from that queue, so the options have to be read before
// either runs. The builder parses a range, clips it to its limits table and cuts it where the DFS
// requirement changes, while the printer lists the table's entries directly. Conflicts that make a
// plan impossible throw plan_exit with a status; an absent description is passed over.
struct store_deleter {
  void operator()(cfg_ctx *ctx) const { cfg_destroy(ctx); }
};
using store_ptr = std::unique_ptr<cfg_ctx, store_deleter>;


bool product_readable() { return access(platform::path(kProductFile).c_str(), R_OK) == 0; }

// Reads a decimal number of at most 65535 after optional blanks.
const char *parse_u16(const char *p, uint16_t &out) {
  while (*p == ' ' || *p == '\t') ++p;
  // At least one digit is required, so an empty text or a sign gives null and out keeps its old
  // value.
  if (*p < '0' || *p > '9') return nullptr;
  unsigned long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<unsigned long>(*p - '0');
    // Checked after every digit, so v cannot overflow however long the text is: "65536" reaches
    // 6553 * 10 + 6 and is refused.
    if (v > 0xFFFF) return nullptr;
    ++p;
  }
  out = static_cast<uint16_t>(v);
  return p;
}

// A text that does not start with a number gives 0, which the callers' range tests drop unless the
// range itself starts at 0.
unsigned long frequency_of(const char *text) { return strtoul(text, nullptr, 10); }

// True when a widths text ("5/10/20/40", "10 20") names the width in MHz.
bool widths_contain(const char *text, int width) {
  const char *p = text;
  while (*p != '\0') {
    while (*p == ' ' || *p == '/' || *p == '\t') ++p;
    if (*p == '\0') break;
    char *end = nullptr;
    long v = strtol(p, &end, 10);
    // strtol consumed nothing, so the word is skipped up to the next separator; without this the
    // loop would stay on the same character.
    if (end == p) {
      while (*p != '\0' && *p != ' ' && *p != '/' && *p != '\t') ++p;
      continue;
    }
    // Whole numbers are compared, so width 5 is not found in "15/50".
    if (v == width) return true;
    p = end;
  }
  return false;
}

// The entries J of limits table K that take part in clipping and splitting
// (those with an allowed-widths key), in index order.
struct table_entry {
  int index;
  const char *frequency;  // null when missing
  const char *widths;
};

// Calls visit with the table's key prefix and one entry at a time until visit returns false. The
// prefix is a local buffer, so a visitor must not keep the pointer after the walk.
template <typename F>
void walk_table(cfg_ctx *store, int table, F &&visit) {
  char prefix[64];
  snprintf(prefix, sizeof prefix, "limits.%d.table", table);
  paramdb::iterator_owner walk(cfg_create_index_iterator(store, prefix, "allowed-widths"));
  for (cfg_iterator *cur = walk.it; cur != nullptr; cur = cur->next(cur)) {
    // The index is taken from the key rather than counted, so gaps in the numbering still pair a
    // frequency with its own widths.
    int j = cur->index(cur);
    table_entry e{j, cfg_get(store, "%s.%d.frequency", prefix, j), cur->value(cur)};
    if (!visit(prefix, e)) break;
  }
}

// Turns a missing setting into an empty text, so that missing and empty settings get the same
// default in the XML.
std::string text_of(const char *s) { return s != nullptr ? s : ""; }

}  // namespace

void read_product_radio(plan_options &opts) {
  int skfd = iw_sockets_open();
  if (skfd < 0) {
    // Without a socket the radio cannot be asked, so 30 stands in as the limit; the product
    // description is still applied below.
    opts.max_txpower = 30;
    syslog(LOG_ERR, "Can't open socket");
  } else {
    struct iw_range range;
    memset(&range, 0, sizeof range);
    // When the query fails or lists no power levels, max_txpower keeps the value it came with.
    if (iw_get_range_info(skfd, kVirtualInterface, &range) >= 0 && range.num_txpower > 0) {
      int level = range.txpower[range.num_txpower - 1];
      // The driver may report milliwatts, while the product's offset is added to this value as
      // decibels, so 100 mW is stored as 20 dBm.
      opts.max_txpower = (range.txpower_capa & IW_TXPOW_MWATT) ? iw_mwatt2dbm(level) : level;
    }
    iw_sockets_close(skfd);
  }

  if (!product_readable()) return;
  store_ptr store(cfg_create());
  if (!store) {
    syslog(LOG_ERR, "Failed to create context for valid ranges in \n");
    return;
  }
  if (cfg_read_file(store.get(), platform::path(kProductFile).c_str()) < 0) return;
  apply_product(store.get(), opts);
}

// Applies the country lock first and throws before changing the options if it is violated. Band,
// power offset and ranges follow, and only when the description has an entry for this radio. The
// offset is added to max_txpower, so the radio's limit must already be there and a second call
// would add it again.
void apply_product(cfg_ctx *store, plan_options &opts) {
  const char *lock = cfg_get(store, "product.countrycode");
  if (lock != nullptr && lock[0] != '\0') {
    int code = resolve_country_code(lock);
    if (code != opts.country) {
      // A listing run takes over the locked country instead of the requested one; other runs end
      // with status 255 on a mismatch.
      if (!opts.list) {
        syslog(LOG_ERR, "Invalid %d country code. Only %d is allowed.", opts.country, code);
        throw plan_exit{255};
      }
      opts.country = code;
    }
  }

  int n = find_indexed_key(store, "radio", "master", opts.radio);
  if (n < 0) return;

  if (const char *band = cfg_get(store, "radio.%d.ieee-band", n)) {
    // Another band text leaves the band chosen earlier in place.
    if (strcasecmp(band, "2GHz") == 0)
      opts.band = kFlag2Ghz;
    else if (strcasecmp(band, "5GHz") == 0)
      opts.band = kFlag5Ghz;
  }
  if (const char *offset = cfg_get(store, "radio.%d.txpower-offset", n)) {
    char *end = nullptr;
    long v = strtol(offset, &end, 10);
    // The whole text must be a number from -999 to 999, otherwise the power stays as it is. With a
    // limit of 30, "-3" gives 27.
    if (end != offset && *end == '\0' && v > -1000 && v < 1000) opts.max_txpower += static_cast<int>(v);
  }

  char prefix[64];
  snprintf(prefix, sizeof prefix, "radio.%d.frequency", n);
  paramdb::iterator_owner walk(cfg_create_index_iterator(store, prefix, "range"));
  for (cfg_iterator *cur = walk.it; cur != nullptr; cur = cur->next(cur)) {
    if (opts.ranges.size() >= static_cast<size_t>(kMaxProductRanges)) break;
    const char *value = cur->value(cur);
    // Empty ranges are skipped before they are stored, so they do not use up a place under
    // kMaxProductRanges.
    if (value == nullptr || value[0] == '\0') continue;
    product_range pr;
    pr.range = value;
    const char *limits = cfg_get(store, "%s.%d.range-limits", prefix, cur->index(cur));
    if (limits != nullptr && limits[0] != '\0') {
      pr.limits = limits;
      pr.has_limits = true;
    }
    opts.ranges.push_back(std::move(pr));
  }
}

// Reads "5470-5725" into a fresh entry. On failure it returns -1 and leaves the entry untouched.
// Blanks may precede either number but not the dash. The order of the two numbers is not checked
// here.
int parse_range(channel_range &entry, const char *text) {
  uint16_t start = 0, end = 0;
  const char *p = parse_u16(text, start);
  if (p != nullptr && *p == '-') p = parse_u16(p + 1, end);
  else p = nullptr;
  if (p == nullptr) {
    syslog(LOG_WARNING, "'%s' invalid range given, ignored.", text);
    return -1;
  }
  entry = channel_range{};
  entry.start = start;
  entry.end = end;
  return 0;
}

// Narrows the entry to the first and last table frequencies that lie inside it and allow the
// plan's width. With 5470-5725 at 20 MHz and a table of 5480 (5/10), 5500 (20) and 5700 (20), the
// result is 5500-5700. An unknown table returns -1 with the entry unchanged; a table with no
// usable frequency ends the run with status 7.
int clip_range_to_limits(channel_range &entry, cfg_ctx *store, const char *table, const plan_options &opts) {
  int k = find_indexed_key(store, "limits", "table-name", table);
  if (k < 0) return -1;
  const int width = width_allowed(opts);
  unsigned long first = 0, last = 0;
  bool counted = false;
  walk_table(store, k, [&](const char *prefix, const table_entry &e) {
    syslog(LOG_DEBUG, "'%s.%d.%s' = '%s'", prefix, e.index, "frequency", e.frequency ? e.frequency : "");
    syslog(LOG_DEBUG, "'%s.%d.%s' = '%s'", prefix, e.index, "allowed-widths", e.widths ? e.widths : "");
    if (e.frequency == nullptr || e.frequency[0] == '\0' || e.widths == nullptr || e.widths[0] == '\0')
      return true;
    unsigned long f = frequency_of(e.frequency);
    if (f < entry.start || f > entry.end) {
      syslog(LOG_WARNING, "'%lu' is not in range %u-%u", f, entry.start, entry.end);
      return true;
    }
    if (widths_contain(e.widths, width)) {
      // First and last follow the table's index order, not the size of the frequencies.
      if (!counted) first = f;
      last = f;
      counted = true;
    }
    return true;
  });
  if (!counted) {
    syslog(LOG_ERR, "'%u-%u' is not in valid range with limits", entry.start, entry.end);
    throw plan_exit{7};
  }
  // The bounds are written only after the walk, because the visitor compares each table frequency
  // with the original ones.
  entry.start = static_cast<uint16_t>(first);
  entry.end = static_cast<uint16_t>(last);
  return 0;
}

// Shortens the entry to the leading run of table frequencies with the same DFS requirement and
// sets the radar flag if that run needs DFS. For 5240-5300 with 5240 "no", 5260 "yes" and 5300
// "yes", the entry becomes 5240-5240 without the flag. The caller passes the remainder in again to
// get the next run.
int split_range_by_dfs(channel_range &entry, cfg_ctx *store, const char *table, const plan_options &) {
  int k = find_indexed_key(store, "limits", "table-name", table);
  if (k < 0) return -1;
  unsigned long first = 0, last = 0;
  bool taken = false, dfs = false;
  walk_table(store, k, [&](const char *prefix, const table_entry &e) {
    if (e.frequency == nullptr || e.frequency[0] == '\0') return true;
    unsigned long f = frequency_of(e.frequency);
    if (f < entry.start || f > entry.end) return true;
    const char *required = cfg_get(store, "%s.%d.dfs-required", prefix, e.index);
    if (required != nullptr) {
      syslog(LOG_DEBUG, "'dfs-required' = '%s' for '%lu' MHz", required, f);
    } else {
      // A missing dfs-required key counts as "no", and so does any text other than an exact "yes".
      required = "no";
      syslog(LOG_DEBUG, "'MODIFIED-dfs-required' = '%s' for '%lu' MHz", required, f);
    }
    bool yes = strcmp(required, "yes") == 0;
    if (!taken) {
      taken = true;
      dfs = yes;
      first = f;
    } else if (yes != dfs) {
      return false;  // the run ends at the first change
    }
    last = f;
    return true;
  });
  // If no table frequency lay in the range both bounds become 0, which fails the caller's band
  // tests and ends its loop.
  entry.start = static_cast<uint16_t>(first);
  entry.end = static_cast<uint16_t>(last);
  if (taken && dfs) entry.flags |= kFlagRadar;
  return 0;
}

// Returns -1 when there is no description to read, which differs from 0 with nothing added to the
// list.
int build_product_ranges(channel_range_list &list, plan_options &opts) {
  if (!product_readable()) return -1;
  store_ptr store(cfg_create());
  if (!store) {
    syslog(LOG_ERR, "Failed to create context for valid ranges in \n");
    return -1;
  }
  if (cfg_read_file(store.get(), platform::path(kProductFile).c_str()) < 0) return -1;
  return build_product_ranges_from(store.get(), list, opts);
}

// Appends after the entries already in the list. One product range may yield several entries, one
// for each DFS run, and a range that cannot be parsed is skipped without affecting the others.
int build_product_ranges_from(cfg_ctx *store, channel_range_list &list, const plan_options &opts) {
  for (const product_range &pr : opts.ranges) {
    if (list.count >= static_cast<uint32_t>(kListCapacity)) break;
    channel_range *entry = &list.entries[list.count];
    if (parse_range(*entry, pr.range.c_str()) != 0) continue;
    const char *table = pr.has_limits ? pr.limits.c_str() : nullptr;
    if (table != nullptr) clip_range_to_limits(*entry, store, table, opts);
    // Splitting shortens entry->end, so the full end is kept to tell how much of the range
    // remains.
    const uint16_t end_of_range = entry->end;
    // A range written backwards, such as 5825-5745, never enters the loop and adds nothing.
    while (entry->start <= end_of_range) {
      if (table != nullptr) split_range_by_dfs(*entry, store, table, opts);
      const bool ordered = entry->start <= entry->end;
      // A range must lie wholly inside the frequency window of the chosen band; one that fits the
      // other band is refused as well.
      if (ordered && entry->start >= 2312 && entry->end <= 2732 && opts.band == kFlag2Ghz) {
        entry->flags |= kFlag2Ghz;
        if (opts.modulation == kFlagCck) {
          entry->flags |= kFlagCck;
        } else {
          entry->flags |= kFlagOfdm;
          // The turbo width is left out of 2 GHz entries, while half and quarter widths are kept.
          if (!has_turbo_bits(opts.width)) entry->flags |= opts.width;
        }
      } else if (ordered && entry->start >= 4915 && entry->end <= 6100 && opts.band == kFlag5Ghz) {
        entry->flags |= kFlag5Ghz | kFlagOfdm | opts.width;
      } else {
        syslog(LOG_WARNING, "'%u-%u' invalid range given, ignored.", entry->start, entry->end);
        *entry = channel_range{};
        // The rest of this range is dropped, but entries already counted from its earlier runs
        // stay in the list.
        break;
      }
      entry->separation = opts.separation;
      // The next run starts one separation above the last. After 5240-5240 with separation 5 the
      // remainder is 5245-5300, which the split then moves up to the next table frequency, 5260.
      const uint32_t next_start = static_cast<uint32_t>(entry->end) + opts.separation;
      ++list.count;
      // Leaves before entry is moved, since the next slot would lie past the end of the array.
      if (list.count >= static_cast<uint32_t>(kListCapacity)) return 0;
      entry = &list.entries[list.count];
      *entry = channel_range{};
      if (next_start > end_of_range) break;
      entry->start = static_cast<uint16_t>(next_start);
      entry->end = end_of_range;
    }
  }
  return 0;
}

namespace {

void append(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// vasprintf allocates as much as the text needs, so a long product value is not cut.
void append(std::string &out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n > 0) out.append(text, static_cast<size_t>(n));
  free(text);
}

}  // namespace

// Writes one channel element per table entry, copying the frequency as text. Missing widths become
// 5/10/20/40 and a missing power repeats max_txpower once for each of those widths, so 27 gives
// 27/27/27/27. A table without entries throws status 4 and an empty frequency status 5, by which
// time out may already hold earlier channels.
void print_limits_table_xml(std::string &out, cfg_ctx *store, const char *table_prefix, const char *suffix,
                            const plan_options &opts) {
  paramdb::iterator_owner walk(cfg_create_index_iterator(store, table_prefix, suffix));
  if (walk.it == nullptr) {
    syslog(LOG_ERR, "limits table '%s' has no entries", table_prefix);
    throw plan_exit{4};
  }
  const int p = opts.max_txpower;
  for (cfg_iterator *cur = walk.it; cur != nullptr; cur = cur->next(cur)) {
    const char *freq = cur->value(cur);
    int j = cur->index(cur);
    if (freq == nullptr || freq[0] == '\0') {
      syslog(LOG_ERR, "'%s.%d.%s' has no frequency", table_prefix, j, suffix);
      throw plan_exit{5};
    }
    std::string widths = text_of(cfg_get(store, "%s.%d.allowed-widths", table_prefix, j));
    std::string eirp = text_of(cfg_get(store, "%s.%d.max-eirp", table_prefix, j));
    std::string power = text_of(cfg_get(store, "%s.%d.max-txpower", table_prefix, j));
    out += " <channel>\n";
    append(out, "  <freq>%s</freq>\n", freq);
    if (widths.empty())
      out += "  <allowed-widths>5/10/20/40</allowed-widths>\n";
    else
      append(out, "  <allowed-widths>%s</allowed-widths>\n", widths.c_str());
    if (eirp.empty())
      out += "  <max-eirp></max-eirp>\n";
    else
      append(out, "  <max-eirp>%s</max-eirp>\n", eirp.c_str());
    if (power.empty())
      append(out, "  <max-txpower>%d/%d/%d/%d</max-txpower>\n", p, p, p, p);
    else
      append(out, "  <max-txpower>%s</max-txpower>\n", power.c_str());
    out += " </channel>\n";
  }
}

void print_product_channels_xml(std::string &out, int capacity, const plan_options &opts) {
  if (!product_readable()) return;
  store_ptr store(cfg_create());
  if (!store) {
    syslog(LOG_ERR, "Failed to create context for valid ranges in \n");
    return;
  }
  if (cfg_read_file(store.get(), platform::path(kProductFile).c_str()) < 0) {
    syslog(LOG_WARNING, "product file %s does not exists.\n", kProductFile);
    return;
  }
  print_product_channels_xml_from(out, store.get(), capacity, opts);
}

// The capacity counts product ranges, not channels, so one range with a table may print many
// channels.
void print_product_channels_xml_from(std::string &out, cfg_ctx *store, int capacity, const plan_options &opts) {
  int done = 0;
  for (const product_range &pr : opts.ranges) {
    if (done++ >= capacity) break;
    if (pr.has_limits) {
      int k = find_indexed_key(store, "limits", "table-name", pr.limits.c_str());
      // An unknown table ends the run here, whereas the range builder goes on with the unclipped
      // range.
      if (k < 0) {
        syslog(LOG_ERR, "limits table '%s' not found", pr.limits.c_str());
        throw plan_exit{3};
      }
      char prefix[64];
      snprintf(prefix, sizeof prefix, "limits.%d.table", k);
      print_limits_table_xml(out, store, prefix, "frequency", opts);
    } else {
      channel_range e;
      // Unlike the range builder, which skips a malformed range, the listing stops with status 6.
      if (parse_range(e, pr.range.c_str()) != 0) throw plan_exit{6};
      e.separation = opts.separation;
      print_range_channels_xml(out, e, opts);
    }
  }
}

}  // namespace chanplan
