// Stand-ins for the library's readers that the link sources call, for their
// tests until the readers are built beside them.
#include "paramdb.h"
#include "platform/paths.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
// The parsed /etc/product, loaded at the first request and kept until prod_spec_close; null means
// not loaded.
cfg_ctx *g_product = nullptr;
}

extern "C" {

void die(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::exit(1);
}

const char *cpu_vendor(void) { return "atheros"; }

// Failures are not remembered: with no readable file, or one that does not parse, g_product stays
// null and the next call tries again.
cfg_ctx *prod_spec_get_ctx(void) {
  if (g_product != nullptr) return g_product;
  std::string path = platform::path("/etc/product");
  if (::access(path.c_str(), R_OK) != 0) return nullptr;
  g_product = cfg_create();
  if (g_product != nullptr && cfg_read_file(g_product, path.c_str()) < 0) {
    cfg_destroy(g_product);
    g_product = nullptr;
  }
  return g_product;
}

const char *prod_spec_get(const char *key) {
  cfg_ctx *ctx = prod_spec_get_ctx();
  // The key goes in as an argument of "%s", so percent signs in it remain plain text.
  return ctx ? cfg_get(ctx, "%s", key) : nullptr;
}

void prod_spec_close(void) {
  if (g_product != nullptr) cfg_destroy(g_product);
  g_product = nullptr;
}

// Shortens the text in place and returns the same pointer; text must not be null.
char *trimr_string(char *text) {
  size_t n = std::strlen(text);
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) text[--n] = '\0';
  return text;
}

}  // extern "C"
