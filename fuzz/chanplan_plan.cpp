// The channel planner's parsers of outside text: a country table as
// /sbin/regdomain prints it and a product description. Input: the table,
// then a line "--", then the product text. The country found is -1 or a
// code of the table; the product ranges never exceed the list and each
// carries its band; the XML items come in whole channels.
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "chanplan.h"
#include "helm_fuzz_root.h"

using namespace chanplan;

namespace {

void require(bool ok) {
  if (!ok) abort();
}

size_t count(const std::string &s, const char *what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

// The planner's log lines are not part of the property: this process's
// syslog drops them (it never reaches a system log of this machine).
extern "C" {
void openlog(const char *, int, int) {}
void closelog(void) {}
void syslog(int, const char *, ...) {}
void vsyslog(int, const char *, va_list) {}
void __syslog_chk(int, int, const char *, ...) {}
void __vsyslog_chk(int, int, const char *, va_list) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_write("/etc/.fuzz", "", 0);  // the root exists before anything logs
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t cut = input.find("\n--\n");
  std::string table = input.substr(0, cut);
  std::string product = cut == std::string::npos ? std::string() : input.substr(cut + 4);

  std::vector<std::string> lines;
  for (size_t pos = 0; pos < table.size();) {
    size_t nl = table.find('\n', pos);
    size_t end = nl == std::string::npos ? table.size() : nl + 1;
    lines.push_back(table.substr(pos, end - pos));
    pos = end;
  }
  // A name found gives the code of a line of the table.
  for (const char *name : {"US", "de", "USA", "", "Germany"}) {
    int code = resolve_country_in(name, lines);
    bool listed = code == -1;
    for (size_t i = 1; i < lines.size() && !listed; ++i) listed = atoi(lines[i].c_str()) == code;
    require(listed);
  }
  require(resolve_country_in("840", lines) == 840);

  cfg_ctx *store = cfg_create_ctx(product.data(), product.size());
  if (store == nullptr) return 0;
  for (uint32_t band : {kFlag5Ghz, kFlag2Ghz}) {
    plan_options opts;
    opts.country = 840;
    opts.band = band;
    try {
      apply_product(store, opts);
    } catch (const plan_exit &e) {
      require(e.status == 255);
      continue;
    }
    require(opts.ranges.size() <= static_cast<size_t>(kMaxProductRanges));
    channel_range_list list;
    list.count = 1;
    try {
      build_product_ranges_from(store, list, opts);
      require(list.count <= static_cast<uint32_t>(kListCapacity));
      for (uint32_t i = 1; i < list.count; ++i) {
        require((list.entries[i].flags & opts.band) != 0);
        require(list.entries[i].start <= list.entries[i].end);
      }
      validate_range_list(list);
    } catch (const plan_exit &e) {
      require(e.status == 7);
    }
    std::string out;
    try {
      print_product_channels_xml_from(out, store, kListCapacity, opts);
      require(count(out, " <channel>\n") == count(out, " </channel>\n"));
    } catch (const plan_exit &e) {
      require(e.status >= 3 && e.status <= 6);
    }
  }
  cfg_destroy(store);
  return 0;
}
