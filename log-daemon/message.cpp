// The message record: the priority prefix, dispatch to the output drivers,
// the daemon's own lines, and the two driver registries.
#include "quilld.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

// Fills in message records and routes them from the inputs to the outputs. Two fixed tables hold
// pointers to the registered drivers; main walks the input table, and dispatch_message walks the
// output table in order. log_internal formats the daemon's own lines with a priority prefix and
// sends them through parse_priority and dispatch_message, like received ones. Outputs must be
// registered first, since a message dispatched to an empty table goes nowhere.
struct InputTable {
  int count = 0;
  input_driver *slots[MAX_DRIVERS] = {};
};
struct OutputTable {
  int count = 0;
  output_driver *slots[MAX_DRIVERS] = {};
};
InputTable g_inputs;
OutputTable g_outputs;

// 69 is facility 8 times 8 plus severity 5; the whole raw message becomes the text.
void no_prefix(syslog_message *m) {
  m->severity = 5;
  m->facility = 8;
  m->priority = 69;
  m->text = m->raw;
  m->text_len = m->raw_len;
}

// The low three bits are the severity and the next seven the facility: 30 gives severity 6 and
// facility 3. Higher bits remain in priority only.
void from_priority(syslog_message *m, uint32_t value) {
  m->priority = static_cast<int>(value);
  m->severity = static_cast<uint8_t>(value & 7);
  m->facility = static_cast<uint8_t>((value & 0x3F8) >> 3);
}

}  // namespace

void parse_priority(syslog_message *m) {
  if (m->raw_len == 0 || m->raw[0] != '<') {
    no_prefix(m);
    return;
  }
  // The digits are read within the message only, in unsigned 32-bit
  // arithmetic: an overlong run wraps instead of overflowing.
  uint32_t value = 0;
  uint32_t i = 1;
  while (i < m->raw_len && m->raw[i] >= '0' && m->raw[i] <= '9') {
    value = value * 10u + static_cast<uint32_t>(m->raw[i] - '0');
    ++i;
  }
  if (i == m->raw_len) {
    // The message ends inside the prefix: it is all prefix, with no text.
    from_priority(m, value);
    m->text = m->raw + m->raw_len;
    m->text_len = 0;
    return;
  }
  // The digits must end at '>': "<12x" is kept whole as plain text, while "<>" passes as priority
  // 0.
  if (m->raw[i] != '>') {
    no_prefix(m);
    return;
  }
  from_priority(m, value);
  m->text = m->raw + i + 1;
  m->text_len = m->raw_len - (i + 1);
}

int dispatch_message(const syslog_message *msg) {
  // Results are ignored, so an output that reports failure does not keep the message from the
  // others.
  for (int i = 0; i < g_outputs.count; ++i) g_outputs.slots[i]->write(msg);
  return 0;
}

void log_internal(int severity, const char *format, ...) {
  char text[128];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);

  char stamp[32] = "";
  time_t now = std::time(nullptr);
  struct tm tmv;
  if (localtime_r(&now, &tmv) != nullptr) std::strftime(stamp, sizeof stamp, "%h %e %H:%M:%S", &tmv);

  char line[256];
  // Severity 5 becomes "<05>", which parses back to severity 5 and facility 0.
  int n = std::snprintf(line, sizeof line, "<%02d>%s %s", severity, stamp, text);
  if (n < 0) return;
  syslog_message msg{};
  msg.raw = line;
  // snprintf returns the length it wanted, so a cut line counts as 255 bytes, without its NUL.
  msg.raw_len = static_cast<uint32_t>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1);
  parse_priority(&msg);
  dispatch_message(&msg);
}

int input_driver_register(input_driver *d, const config_entry *config) {
  // Checked before init, so a driver turned away here has acquired nothing that needs releasing.
  if (g_inputs.count >= MAX_DRIVERS) {
    warn_print("drivers", "Maximum (%d) of input drivers exceeded. Rejecting '%s'\n", MAX_DRIVERS, d->name);
    return -2;
  }
  if (d->init(config) != 0) {
    warn_print("drivers", "Input driver '%s' has been rejected - it's initialization has failed.\n", d->name);
    // deinit must cope with a half-finished init and with a second call: kmsg_init has already run
    // it when an allocation fails.
    d->deinit();
    return -1;
  }
  g_inputs.slots[g_inputs.count++] = d;
  return 0;
}

int output_driver_register(output_driver *d, const config_entry *config) {
  if (g_outputs.count >= MAX_DRIVERS) {
    warn_print("drivers", "Maximum (%d) of output drivers exceeded. Rejecting '%s'\n", MAX_DRIVERS, d->name);
    return -2;
  }
  if (d->init(config) != 0) {
    warn_print("drivers", "Output driver '%s' has been rejected - it's initialization has failed.\n", d->name);
    d->deinit();
    return -1;
  }
  g_outputs.slots[g_outputs.count++] = d;
  return 0;
}

int input_driver_count() { return g_inputs.count; }
input_driver *input_driver_at(int i) { return i >= 0 && i < g_inputs.count ? g_inputs.slots[i] : nullptr; }

// Emptying both tables means a second call finds no driver to shut down again.
void drivers_deinit() {
  for (int i = 0; i < g_inputs.count; ++i) g_inputs.slots[i]->deinit();
  for (int i = 0; i < g_outputs.count; ++i) g_outputs.slots[i]->deinit();
  g_inputs = InputTable{};
  g_outputs = OutputTable{};
}
