// chanplan: prints the channels a country allows (XML, or the countries that
// have any) or programs them into the radio driver.
#include <stdio.h>
#include <syslog.h>

#include <memory>
#include <new>

#include "chanplan.h"

namespace chanplan {
namespace {

// Writes the whole text to standard output; false when it could not.
bool put(const std::string &text) {
  if (!text.empty() && fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
  return fflush(stdout) == 0;
}

int run(int argc, char **argv) {
  std::unique_ptr<channel_range_list> list(new (std::nothrow) channel_range_list);
  std::unique_ptr<plan_options> opts(new (std::nothrow) plan_options);
  if (!list || !opts) {
    syslog(LOG_ERR, "Can't allocate memory.\n");
    return 1;
  }
  parse_options(argc, argv, *opts);
  if (opts->country == -1 && !opts->list) {
    syslog(LOG_ERR, "Countrycode is not valid or not given.");
    print_usage();
    return 1;
  }
  read_product_radio(*opts);
  if (opts->country == kCountry842) opts->separation = 25;

  if (opts->list) {
    std::string out;
    list_regdomains(out, *opts);
    put(out);
    return 0;
  }

  if (opts->xml) {
    // The document is printed only once it is complete: a run that ends
    // early leaves nothing on standard output.
    std::string out = "<channels>\n";
    if (!opts->ranges.empty()) {
      print_product_channels_xml(out, kListCapacity, *opts);
    } else {
      build_driver_ranges(*list, kListCapacity, *opts);
      for (uint32_t i = 0; i < list->count; ++i) print_range_channels_xml(out, list->entries[i], *opts);
    }
    out += "</channels>\n";
    return put(out) ? 0 : 1;
  }

  // Entry 0 removes every channel; the others add the allowed ranges.
  channel_range &all = list->entries[0];
  all = channel_range{};
  all.del = 1;
  all.start = 2312;
  all.end = 6100;
  list->count = 1;
  if (!opts->ranges.empty()) {
    if (build_product_ranges(*list, *opts) != 0 || list->count < 2) {
      syslog(LOG_ERR, "%s", "Can't get valid range from product file");
      return 10;
    }
  } else {
    build_driver_ranges(*list, kListCapacity, *opts);
  }
  if (validate_range_list(*list) != nullptr) return 1;
  if (list->count < 2) {
    syslog(LOG_WARNING, "Does not get valid range for new channels");
    return 150;
  }
  return program_driver(*list, *opts);
}

}  // namespace
}  // namespace chanplan

int main(int argc, char **argv) {
  openlog("chanplan", LOG_PID | LOG_PERROR, LOG_SYSLOG);
  int status;
  try {
    status = chanplan::run(argc, argv);
  } catch (const chanplan::plan_exit &e) {
    status = e.status;
  }
  closelog();
  return status;
}
