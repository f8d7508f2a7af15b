// Fuzz targets of the system log daemon; one source, four targets chosen by
// a compile definition. Every emitted message must lie within its input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quilld.h"

namespace {

[[maybe_unused]] const char *g_begin = nullptr;
[[maybe_unused]] const char *g_end = nullptr;

[[maybe_unused]] void inside(const char *p, uint32_t n) {
  if (n == 0) return;
  if (p < g_begin || p + n > g_end) std::abort();
}

[[maybe_unused]] int check(const syslog_message *m) {
  inside(m->raw, m->raw_len);
  inside(m->text, m->text_len);
  if (m->severity > 7) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly the input's size, so reading past it is caught.
  char *buf = static_cast<char *>(std::malloc(size ? size : 1));
  std::memcpy(buf, data, size);
#if defined(QUILLD_FUZZ_message)
  g_begin = buf;
  g_end = buf + size;
  syslog_message m{};
  m.raw = buf;
  m.raw_len = static_cast<uint32_t>(size);
  parse_priority(&m);
  check(&m);
#elif defined(QUILLD_FUZZ_kmsg)
  if (size <= 16384) {
    std::vector<char> line(4 + 25 + 16384);
    g_begin = line.data();
    g_end = line.data() + line.size();
    kmsg_format_prefix(line.data(), 0);
    kmsg_split(line.data(), buf, size, check);
  }
#elif defined(QUILLD_FUZZ_config)
  if (FILE *f = fmemopen(buf, size ? size : 1, "r")) {
    config_entry *list = size ? config_read_stream(f) : nullptr;
    for (config_entry *e = list; e != nullptr; e = e->next) {
      if (e->key[0] == '\0' || e->value[0] == '\0') std::abort();
      parse_number(e->value, 0);
      level_by_name(e->value, 0);
    }
    config_free(list);
    std::fclose(f);
  }
#elif defined(QUILLD_FUZZ_backup)
  g_begin = buf;
  g_end = buf + size;
  backup_replay_lines(buf, size, check);
#endif
  std::free(buf);
  return 0;
}
