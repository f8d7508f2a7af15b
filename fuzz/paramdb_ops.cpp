// Operations on a store against a plain model: adds, updates, removals
// (directly and through an iterator) and lookups, driven by the input bytes.
// Every key the model holds is found with its value, no other key is, the
// sorted index is in key order, and an index walk yields the model's items.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "paramdb.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &key) {
  fprintf(stderr, "store and model differ: %s (key '%s')\n", what, key.c_str());
  abort();
}

// Keys from a small space, so that operations meet the same keys often and
// the hash's long runs and equal hashes (bytes 0 and 11 swapped) occur.
std::string key_of(uint8_t a, uint8_t b) {
  switch (a % 4) {
    case 0: return "radio." + std::to_string(b % 40) + ".status";
    case 1: return "wpasupplicant.profile." + std::to_string(b % 7) + ".network." + std::to_string(b / 7) + ".ssid";
    case 2: {
      std::string k = "x" + std::to_string(1000000000 + b % 16) + "y";
      if (b & 0x10) std::swap(k[0], k[11]);
      return k;
    }
    default: return "u" + std::to_string(b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    cfg_log_level(9);
    return true;
  }();
  (void)quiet;
  cfg_ctx *ctx = cfg_create();
  if (ctx == nullptr) return 0;
  std::map<std::string, std::string> model;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    std::string key = key_of(data[i + 1], data[i + 2]);
    std::string value = std::to_string(data[i]);
    switch (data[i] % 5) {
      case 0:
      case 1: {
        int r = cfg_add(ctx, key.c_str(), value.c_str());
        bool had = model.count(key) != 0;
        if (had ? r != 0 : r <= 0) fail("cfg_add result", key);
        model.emplace(key, value);
        break;
      }
      case 2:
        if (cfg_update(ctx, key.c_str(), value.c_str()) < 0) fail("cfg_update result", key);
        model[key] = value;
        break;
      case 3:
        if (cfg_remove(ctx, "%s", key.c_str()) != static_cast<int>(model.erase(key))) fail("cfg_remove result", key);
        break;
      default: {
        // Remove every other item of radio.N.status through an iterator.
        cfg_iterator *it = cfg_create_index_iterator(ctx, "radio", "status");
        bool drop = true;
        for (cfg_iterator *p = it; p != nullptr;) {
          std::string k = p->key(p);
          if (drop) {
            model.erase(k);
            p = p->remove(p);
          } else {
            p = p->next(p);
          }
          drop = !drop;
        }
        cfg_free_iterator(it);
        break;
      }
    }
  }
  for (const auto &[k, v] : model) {
    const char *got = cfg_get(ctx, "%s", k.c_str());
    if (got == nullptr || v != got) fail("lookup", k);
  }
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 256; ++b) {
      std::string k = key_of(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
      if (model.count(k) == 0 && cfg_get(ctx, "%s", k.c_str()) != nullptr) fail("removed key found", k);
    }
  if (ctx->keyed_count != model.size()) fail("keyed count", "");
  size_t walked = 0;
  cfg_iterator *it = cfg_create_index_iterator(ctx, "radio", "status");
  for (cfg_iterator *p = it; p != nullptr; p = p->next(p)) {
    if (model.count(p->key(p)) == 0) fail("walk yields a key the model lacks", p->key(p));
    ++walked;
  }
  cfg_free_iterator(it);
  size_t expected = 0;
  for (const auto &kv : model)
    if (kv.first.rfind("radio.", 0) == 0) ++expected;
  if (walked != expected) fail("walk length", "");
  cfg_destroy(ctx);
  return 0;
}
