// Configuration store figures on one generated configuration of 5,000 keys
// in the device's style, beside GLib's GKeyFile (the same keys as one
// group), libinih (parsing the same text) and std::unordered_map (lookups).
//   paramdb_bench [rounds]
#include <glib.h>
#include <malloc.h>
#include <ini.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "paramdb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keys and values like a running configuration: radio.N.*, users.N.*,
// wpasupplicant.profile.N.network.M.*.
std::vector<std::pair<std::string, std::string>> generate(size_t count) {
  // For 5000 keys: 24 radio entries, then profiles of 24 keys each until half the count is reached
  // (104 profiles, 2520 keys in total), then 496 users with 5 keys each. The keys are all
  // different, so the stores hold the same number of entries.
  std::vector<std::pair<std::string, std::string>> kv;
  const char *radio_keys[] = {"mode", "status", "devname", "txpower", "chanbw", "freq", "rate.auto", "ack.auto",
                              "countrycode", "antenna.gain", "ieee_mode", "dfs.status"};
  for (int n = 1; n <= 2; ++n)
    for (const char *k : radio_keys)
      kv.push_back({"radio." + std::to_string(n) + "." + k, n == 1 ? "enabled" : "5180"});
  const char *net_keys[] = {"ssid", "psk", "key_mgmt", "pairwise", "proto", "priority"};
  for (int p = 1; kv.size() < count / 2; ++p)
    for (int m = 1; m <= 4; ++m)
      for (const char *k : net_keys)
        kv.push_back({"wpasupplicant.profile." + std::to_string(p) + ".network." + std::to_string(m) + "." + k,
                      std::string(k) == "psk" ? "\"a secret passphrase " + std::to_string(p) + "\"" : "WPA-PSK"});
  const char *user_keys[] = {"name", "password", "status", "group", "shell"};
  for (int u = 1; kv.size() < count; ++u)
    for (const char *k : user_keys)
      if (kv.size() < count) kv.push_back({"users." + std::to_string(u) + "." + k, "user" + std::to_string(u)});
  return kv;
}

template <typename F>
double seconds(F &&fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best of several runs, so that noise from the shared machine counts less.
template <typename F>
double best_of(int runs, F &&fn) {
  // Larger than a real run time, so the first run replaces it. With runs below 1 it would be
  // returned as the result; the callers pass at least 1.
  double best = 1e30;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds(fn));
  return best;
}

// Each timed body stores its result here. Because the variable is volatile, the compiler cannot
// drop the store or the work that leads to it.
volatile size_t g_sink;

// Touches the name and value of each entry, so that libinih's parse has a visible result.
// Returning 1 tells the parser to go on; 0 would report an error.
int inih_handler(void *user, const char *, const char *name, const char *value) {
  *static_cast<size_t *>(user) += strlen(name) + strlen(value);
  return 1;
}

// Best times of two contenders run in turns, so that a change of load on
// the shared machine hits both alike.
template <typename A, typename B>
std::pair<double, double> duel(int runs, A &&a, B &&b) {
  double best_a = 1e30, best_b = 1e30;
  for (int i = 0; i < runs; ++i) {
    best_a = std::min(best_a, seconds(a));
    best_b = std::min(best_b, seconds(b));
  }
  return {best_a, best_b};
}

// Prints one comparison with the ratio turned so that above 1 means ours is better. For times, 100
// ns against 200 ns gives 200 / 100 = 2.00x; for throughput, 300 MB/s against 100 MB/s gives
// 3.00x.
void row(const char *what, double ours, const char *unit, const char *ref_name, double ref, bool higher_better) {
  double ratio = higher_better ? ours / ref : ref / ours;
  printf("  %-28s %10.1f %-5s  %-26s %10.1f %-5s  ratio %5.2fx %s\n", what, ours, unit, ref_name, ref, unit, ratio,
         ratio >= 1 ? "(ahead)" : "(behind)");
}

}  // namespace

int main(int argc, char **argv) {
  // Text that is not a number becomes 0 through atoi and is raised to 1, so there is at least one
  // timed run.
  int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
  cfg_log_level(9);  // duplicate and quote messages are not part of the figures
  auto kv = generate(5000);
  // GKeyFile accepts keys only inside a group, hence the "[all]" line. The rates for every
  // contender use the size of the plain text, which is 6 bytes shorter.
  std::string text, ini_text = "[all]\n";
  for (const auto &[k, v] : kv) text += k + "=" + v + "\n";
  ini_text += text;
  double mb = static_cast<double>(text.size()) / 1e6;
  printf("configuration: %zu keys, %zu bytes; best of %d rounds\n", kv.size(), text.size(), rounds);

  // --- parsing ---------------------------------------------------------------
  auto read = [&] {
    cfg_ctx *ctx = cfg_create_ctx(text.data(), text.size());
    g_sink = ctx->keyed_count;
    cfg_destroy(ctx);
  };
  // The store is timed against each rival in a duel of its own, so each ratio compares runs made
  // side by side. That is why there are two times for the same `read`.
  auto [t_read, t_gkey] = duel(rounds, read, [&] {
    GKeyFile *kf = g_key_file_new();
    g_key_file_load_from_data(kf, ini_text.data(), ini_text.size(), G_KEY_FILE_NONE, nullptr);
    g_key_file_free(kf);
  });
  auto [t_read2, t_inih] = duel(rounds, read, [&] {
    size_t sum = 0;
    ini_parse_string(ini_text.c_str(), inih_handler, &sum);
    g_sink = sum;
  });
  printf("parsing (store made and destroyed each time):\n");
  row("cfg_read", mb / t_read, "MB/s", "GKeyFile load_from_data", mb / t_gkey, true);
  row("cfg_read", mb / t_read2, "MB/s", "libinih ini_parse_string", mb / t_inih, true);

  // --- lookups ---------------------------------------------------------------
  cfg_ctx *ctx = cfg_create_ctx(text.data(), text.size());
  GKeyFile *kf = g_key_file_new();
  g_key_file_load_from_data(kf, ini_text.data(), ini_text.size(), G_KEY_FILE_NONE, nullptr);
  std::unordered_map<std::string, std::string> map;
  for (const auto &[k, v] : kv) map.emplace(k, v);
  std::vector<std::string> order;
  for (const auto &p : kv) order.push_back(p.first);
  // The fixed seed gives the same order from run to run. Shuffling keeps the lookups from
  // following the order in which the entries were inserted.
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  // The pointers refer to the strings in `order`, which must not be changed or resized from here
  // on.
  std::vector<const char *> keys;
  for (const auto &k : order) keys.push_back(k.c_str());
  const int passes = 40;
  // 5000 keys times 40 passes is 200,000 lookups per timed run, so 0.01 s comes to 50 ns each.
  double lookups = static_cast<double>(keys.size()) * passes;

  auto get = [&] {
    size_t found = 0;
    for (int p = 0; p < passes; ++p)
      for (const char *k : keys) found += cfg_get(ctx, "%s", k) != nullptr;
    g_sink = found;
  };
  // The map is searched with ready-made strings, so no string is built inside the timing. cfg_get,
  // in contrast, also has to expand its "%s" format.
  auto [t_get, t_map] = duel(rounds / 4 + 1, get, [&] {
    size_t found = 0;
    for (int p = 0; p < passes; ++p)
      for (const auto &k : order) found += map.find(k) != map.end();
    g_sink = found;
  });
  auto [t_get2, t_gget] = duel(rounds / 4 + 1, get, [&] {
    size_t found = 0;
    for (int p = 0; p < passes / 4; ++p)
      for (const char *k : keys) {
        // GKeyFile returns a newly allocated copy, so freeing it is part of the price of a lookup.
        // It gets 10 passes instead of 40, and the time is scaled up below so that the same
        // divisor fits.
        gchar *v = g_key_file_get_value(kf, "all", k, nullptr);
        found += v != nullptr;
        g_free(v);
      }
    g_sink = found;
  });
  t_gget *= 4;  // a quarter of the passes
  // A formatted key, as the plug-ins ask for numbered items.
  double t_fmt = best_of(rounds / 4 + 1, [&] {
    size_t found = 0;
    for (int p = 0; p < passes; ++p)
      for (int u = 1; u <= 1000; ++u) found += cfg_get(ctx, "users.%d.name", u) != nullptr;
    g_sink = found;
  });
  double ns_get = t_get / lookups * 1e9, ns_get2 = t_get2 / lookups * 1e9;
  double ns_map = t_map / lookups * 1e9, ns_gget = t_gget / lookups * 1e9;
  printf("lookups (every key, shuffled):\n");
  row("cfg_get(\"%s\", key)", ns_get, "ns", "unordered_map::find", ns_map, false);
  row("cfg_get(\"%s\", key)", ns_get2, "ns", "GKeyFile get_value", ns_gget, false);
  printf("  %-28s %10.1f ns\n", "cfg_get(\"users.%d.name\", n)", t_fmt / (1000.0 * passes) * 1e9);

  // --- dump ------------------------------------------------------------------
  auto [t_dump, t_gdump] = duel(rounds, [&] {
    char *out;
    uint32_t len;
    cfg_dump(ctx, &out, &len);
    g_sink = len;
    free(out);
  }, [&] {
    gsize len;
    gchar *out = g_key_file_to_data(kf, &len, nullptr);
    g_sink = len;
    g_free(out);
  });
  printf("dump:\n");
  row("cfg_dump", mb / t_dump, "MB/s", "GKeyFile to_data", mb / t_gdump, true);

  // --- memory ----------------------------------------------------------------
  // Heap in use for one store of the configuration, beside one GKeyFile of it.
  auto heap = [] { return static_cast<double>(mallinfo2().uordblks); };
  // Nothing else may allocate between the two readings, or it would be counted as part of the
  // store.
  double before = heap();
  cfg_ctx *measured = cfg_create_ctx(text.data(), text.size());
  double store_bytes = heap() - before;
  // A new starting value, taken with the first store still alive. Both stores are freed after the
  // last reading, so that memory given back by one does not lower the figure of the other.
  before = heap();
  GKeyFile *measured_kf = g_key_file_new();
  g_key_file_load_from_data(measured_kf, ini_text.data(), ini_text.size(), G_KEY_FILE_NONE, nullptr);
  double gkey_bytes = heap() - before;
  double n = static_cast<double>(kv.size());
  printf("memory (heap in use for one configuration):\n");
  row("bytes per entry", store_bytes / n, "B", "GKeyFile", gkey_bytes / n, false);
  cfg_destroy(measured);
  g_key_file_free(measured_kf);

  printf("targets: parsing >= 2x GKeyFile and >= 1x libinih; lookups within 1.5x of unordered_map and >= 2x "
         "ahead of GKeyFile\n");
  g_key_file_free(kf);
  cfg_destroy(ctx);
  return 0;
}
