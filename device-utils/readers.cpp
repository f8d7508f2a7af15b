// Readers of the device description published by the configuration manager,
// the firmware version and chip, the text-file walker and small text helpers.

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helm_readers.h"
#include "platform/paths.h"
#include "stdio_file.h"

namespace {

// Answers questions about the device from small text files, each resolved through platform::path.
// The running configuration and the product description are loaded into process-wide stores on
// first use and stay there until closed, so later changes to the files go unseen until then. The
// chip is found by searching the firmware version line, and a hit is kept for the life of the
// process. The walker splits lines into names and values for a callback, and the first-match
// functions are ready-made callbacks that stop it after one pair. Trimming works in place, without
// allocating.
void trim_right(char *text) {
  size_t n = std::strlen(text);
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
  text[n] = '\0';
}

// Moves no characters: the result points into the same text, so an allocated text must still be
// freed through its original pointer.
char *trim_left(char *text) {
  while (*text != '\0' && std::isspace(static_cast<unsigned char>(*text))) ++text;
  return text;
}

// A store of a configuration text file, read on first use.
cfg_ctx *load_store(const char *fixed) {
  cfg_ctx *ctx = cfg_create();
  if (ctx == nullptr) return nullptr;
  if (cfg_read_file(ctx, platform::path(fixed).c_str()) < 0) {
    // A context whose file could not be read is released here, so callers see either a loaded
    // store or null.
    cfg_destroy(ctx);
    return nullptr;
  }
  return ctx;
}

const char *store_get(cfg_ctx *ctx, const char *key) {
  if (ctx == nullptr || key == nullptr) return nullptr;
  return cfg_get(ctx, "%s", key);  // the key is text, never a format
}

cfg_ctx *g_running = nullptr;  // /tmp/system.cfg
cfg_ctx *g_product = nullptr;  // /etc/product
// Set once the product file is found unreadable and not reset by prod_spec_close, so a file that
// appears later is seen only by a new process.
bool g_product_missing = false;

// The first line of the firmware version file into buffer (size > 0),
// right-trimmed; false when there is none. Used by the chip detector so that
// a program's own read_firmware_version() cannot change what it sees.
bool version_line(char *buffer, size_t size) {
  read_file_owner f(platform::path("/usr/lib/version"));
  if (f.fp == nullptr) return false;
  // fgets takes an int, so a larger size is limited to the largest int instead of turning
  // negative.
  int n = size > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(size);
  if (std::fgets(buffer, n, f.fp) == nullptr) return false;
  trim_right(buffer);
  return true;
}

struct Chip {
  // Compared with case: "SL3512" matches only in capitals.
  const char *text;
  int id;
};

// Searched in this order: the first text found anywhere in the version line
// names the chip (rt3052 before rt3050).
constexpr Chip k_chips[] = {
    {"adm5120", CPU_ADM5120}, {"ar2316", CPU_AR2316}, {"ar2317", CPU_AR2317}, {"ar5312", CPU_AR5312},
    {"rt2880", CPU_RT2880},   {"rt3052", CPU_RT3052}, {"rt3050", CPU_RT3050}, {"SL3512", CPU_SL3512},
    {"x86", CPU_X86},         {"xscale", CPU_XSCALE},
};

// The value -1 means that no chip has been found yet.
int g_platform_id = -1;

}  // namespace

// ---------------------------------------------------------------- running configuration

extern "C" int tessera_open(void) {
  // A failed load leaves the pointer null and nothing else behind, so the next call tries the file
  // again, unlike a missing product file.
  if (g_running != nullptr) return 0;
  g_running = load_store("/tmp/system.cfg");
  return g_running != nullptr ? 0 : -1;
}

extern "C" const char *tessera_get(const char *key) {
  if (tessera_open() != 0) return nullptr;
  return store_get(g_running, key);
}

// Lends the store without giving it away: tessera_close destroys it, and a pointer obtained
// earlier must not be used after that.
extern "C" cfg_ctx *tessera_get_ctx(void) {
  if (tessera_open() != 0) return nullptr;
  return g_running;
}

extern "C" void tessera_close(void) {
  cfg_destroy(g_running);
  // With the pointer back at null, the next getter loads the file afresh, which is how a changed
  // configuration is picked up.
  g_running = nullptr;
}

// ---------------------------------------------------------------- product description

extern "C" int prod_spec_open(void) {
  if (g_product != nullptr) return 0;
  // Checked after the loaded store and before the file, so a known absence costs no further file
  // access. A file that is readable but fails to load does not set the flag and is tried again.
  if (g_product_missing) return -1;
  std::string path = platform::path("/etc/product");
  if (::access(path.c_str(), R_OK) != 0) {
    g_product_missing = true;
    return -1;
  }
  g_product = load_store("/etc/product");
  return g_product != nullptr ? 0 : -1;
}

extern "C" const char *prod_spec_get(const char *key) {
  if (prod_spec_open() != 0) return nullptr;
  return store_get(g_product, key);
}

extern "C" cfg_ctx *prod_spec_get_ctx(void) {
  if (prod_spec_open() != 0) return nullptr;
  return g_product;
}

extern "C" void prod_spec_close(void) {
  cfg_destroy(g_product);
  g_product = nullptr;
}

// Falls back to a fixed text both when the product file is absent and when it lacks the key, so
// the result is never null.
extern "C" const char *product_name(void) {
  const char *v = prod_spec_get("product.name");
  return v != nullptr ? v : "product";
}

extern "C" const char *product_manufacturer(void) {
  const char *v = prod_spec_get("product.enterprise-name");
  return v != nullptr ? v : "manufacturer";
}

// ---------------------------------------------------------------- serial number, version, chip

extern "C" char *read_serial_no(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return nullptr;
  // Clearing first means that the later null returns leave an empty string in the buffer.
  std::memset(buffer, 0, size);
  read_file_owner f(platform::path("/etc/serial-no"));
  if (f.fp == nullptr) {
    static const char zeros[] = "0000000000000000";
    // Sixteen zeros and their terminator need 17 bytes; a smaller buffer gets null, not a
    // shortened number.
    if (size < sizeof zeros) return nullptr;
    std::memcpy(buffer, zeros, sizeof zeros);
    return buffer;
  }
  char line[64];
  if (std::fgets(line, sizeof line, f.fp) == nullptr) return nullptr;
  trim_right(line);
  size_t n = std::strlen(line);
  // A serial number is copied whole or not at all: 12 characters need a size of at least 13.
  if (n + 1 > size) return nullptr;
  std::memcpy(buffer, line, n + 1);
  return buffer;
}

// Unlike read_serial_no, a line that does not fit is cut to the buffer and still returned.
extern "C" char *read_firmware_version(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return nullptr;
  return version_line(buffer, size) ? buffer : nullptr;
}

extern "C" int cpu_detect(int id) {
  // Detection runs until a chip has been found. A miss leaves -1 in place, so the next call reads
  // the version file again.
  if (g_platform_id == -1) {
    char line[4096];
    if (version_line(line, sizeof line)) {
      for (const Chip &c : k_chips) {
        if (std::strstr(line, c.text) != nullptr) {
          g_platform_id = c.id;
          break;
        }
      }
    }
  }
  // The first condition makes a query for -1 answer 0 while no chip is known.
  return g_platform_id != -1 && g_platform_id == id ? 1 : 0;
}

extern "C" const char *cpu_vendor(void) { return "atheros"; }

// ---------------------------------------------------------------- text-file walker

extern "C" void iterate(const char *path, const char *prefix, iterate_callback callback, void *user) {
  // An empty prefix counts as none, and every line is then considered.
  if (prefix != nullptr && *prefix == '\0') prefix = nullptr;
  if (callback == nullptr || path == nullptr) return;
  read_file_owner f(platform::path(path));
  if (f.fp == nullptr) return;
  size_t prefix_len = prefix != nullptr ? std::strlen(prefix) : 0;
  char buf[1024];
  // A line longer than 1023 characters arrives in pieces, and each piece is handled as a line of
  // its own.
  while (std::fgets(buf, sizeof buf, f.fp) != nullptr) {
    trim_right(buf);
    char *line = trim_left(buf);
    if (*line == '\0') continue;
    if (prefix != nullptr && std::strncmp(line, prefix, prefix_len) != 0) continue;
    // The first "=" or ":" wins wherever it stands, and blanks separate only when neither occurs.
    // So "a b: c" gives "a b" and "c", and "name=x:y" gives "name" and "x:y".
    char *sep = std::strpbrk(line, "=:");
    if (sep == nullptr) sep = std::strpbrk(line, " \t");
    if (sep == nullptr) return;
    *sep = '\0';
    char *name = trim_left(line);
    trim_right(name);
    char *value = trim_left(sep + 1);
    trim_right(value);
    // Name and value point into buf and last only for this call. A result other than 0 ends the
    // walk.
    if (callback(user, name, value) != 0) return;
  }
}

extern "C" int __return_first_match_in_u32(void *result, const char *, const char *value) {
  auto *r = static_cast<first_match_u32 *>(result);
  r->valid = true;
  errno = 0;
  char *end = nullptr;
  r->value = static_cast<uint32_t>(std::strtoul(value, &end, 10));
  // Only a value without leading digits or one out of range for strtoul is marked invalid; text
  // after the number is accepted, so "42 dBm" gives 42. The walk stops in either case.
  if (errno != 0 || end == value) r->valid = false;
  return 1;
}

extern "C" int __return_first_match_in_i32(void *result, const char *, const char *value) {
  auto *r = static_cast<first_match_i32 *>(result);
  r->valid = true;
  errno = 0;
  char *end = nullptr;
  r->value = static_cast<int32_t>(std::strtol(value, &end, 10));
  if (errno != 0 || end == value) r->valid = false;
  return 1;
}

// Copies the value only if it fits with its terminator; otherwise the buffer stays untouched and
// valid is false. Both outcomes stop the walk.
extern "C" int __return_first_match_in_string(void *result, const char *, const char *value) {
  auto *r = static_cast<first_match_string *>(result);
  r->valid = true;
  size_t n = std::strlen(value);
  if (r->buffer == nullptr || r->size < 0 || n + 1 > static_cast<size_t>(r->size)) {
    r->valid = false;
    return 1;
  }
  std::memcpy(r->buffer, value, n + 1);
  return 1;
}

// ---------------------------------------------------------------- other helpers

extern "C" int parse_macaddr(unsigned char out[6], const char *text) {
  if (out == nullptr || text == nullptr) return -1;
  const char *p = text;
  for (int i = 0; i < 6; ++i) {
    // A field is hexadecimal digits only: no blanks, signs or "0x".
    size_t digits = std::strspn(p, "0123456789abcdefABCDEF");
    if (digits == 0) return -1;
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(p, &end, 16);
    // Comparing end with the digit span rejects what strtoul would accept by itself, such as the
    // prefix in "0x1f". The limit is on the value, so "001f" passes and "100" does not.
    if (errno != 0 || end != p + digits || v >= 256) return -1;
    if (i < 5 ? *end != ':' : *end != '\0') return -1;
    // Bytes are stored as they are parsed, so after a failure the first fields of out may already
    // have changed.
    out[i] = static_cast<unsigned char>(v);
    p = end + 1;
  }
  return 0;
}

extern "C" char *trimr_string(char *text) {
  if (text != nullptr) trim_right(text);
  return text;
}

extern "C" char *triml_string(char *text) { return text != nullptr ? trim_left(text) : nullptr; }

// Does not return, and the netlink functions rely on that: they carry on after a failed check
// without any return of their own.
extern "C" void die(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fflush(stderr);
  std::exit(1);
}
