// quilld: the device's system log daemon. Input drivers turn what arrives on
// the local log socket, the kernel log and the backup file into one
// syslog_message each; dispatch hands every message to each output driver,
// which filters on its own severity threshold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

extern "C" {

// One received message; built by an input driver, valid during dispatch only.
struct syslog_message {
  uint8_t severity;   // 0 (emergency) to 7 (debug)
  uint8_t facility;   // bits 3-9 of the priority
  const char *text;   // the text after the priority prefix
  uint32_t text_len;  // no terminating NUL counted
  int priority;       // the number inside the prefix (69 when there was none)
  const char *raw;    // the whole message as received
  uint32_t raw_len;
};

// The configuration file, in file order, kept during start-up only.
struct config_entry {
  char *key;
  char *value;
  config_entry *next;
};

typedef int (*emit_function)(const syslog_message *msg);

struct input_driver {
  char name[16];
  int (*init)(const config_entry *config);  // non-zero rejects the driver
  void (*deinit)();
  const int *(*get_fds)();  // descriptors ended by a negative value
  int (*read)(int fd, emit_function emit);
};

struct output_driver {
  char name[16];
  int (*init)(const config_entry *config);
  void (*deinit)();
  int (*write)(const syslog_message *msg);
};

// ---------------------------------------------------------------- diagnostics
// Standard error only, never the log. The quiet flag is on at start.
extern int quiet_flag;
extern unsigned debug_level;
void warn_print(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
void debug_print(unsigned level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------- configuration
config_entry *config_load(const char *path);
// The pairs of a stream read line by line (255-byte line buffer), and of one line.
config_entry *config_read_stream(FILE *f);
config_entry *config_parse_line(const char *line);
void config_free(config_entry *list);
// strtol with base 0; an empty text or trailing characters give the default.
int parse_number(const char *text, int fallback);
// The severity of an exactly matching name ("err" 3, "none" 16), else fallback.
int level_by_name(const char *text, int fallback);

// ---------------------------------------------------------------- messages
// Fills severity, facility, priority, text and text_len from raw and raw_len.
void parse_priority(syslog_message *msg);
// Hands msg to every registered output driver, in registration order.
int dispatch_message(const syslog_message *msg);
// A message of the daemon's own: "<%02d>time text", parsed and dispatched.
void log_internal(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------- registries
enum { MAX_DRIVERS = 5 };
int input_driver_register(input_driver *driver, const config_entry *config);
int output_driver_register(output_driver *driver, const config_entry *config);
int input_driver_count();
input_driver *input_driver_at(int i);
// deinit of every input, then every output driver; the tables are emptied.
void drivers_deinit();

// ---------------------------------------------------------------- drivers
extern input_driver unix_input;
extern input_driver kmsg_input;
extern input_driver backup_input;
extern output_driver tolv_output;
extern output_driver file_output;
extern output_driver fwd_output;
extern output_driver backup_output;
extern output_driver rotate_output;

// Keeps the newest part of a file: at most limit / 2 bytes, starting at a
// line start when one lies within 80 bytes of the cut. 0 or -1.
int truncate_keep_tail(const char *tag, const char *path, long limit);

// The parsers of outside input, each a step of its driver.
// Kernel log: line_buffer has room for 4 + 25 + n bytes; kmsg_format_prefix
// puts "Mon dd hh:mm:ss [kernel] " at line_buffer + 4, kmsg_split emits one
// message per line of data behind it.
void kmsg_format_prefix(char *line_buffer, time_t now);
void kmsg_split(char *line_buffer, const char *data, size_t n, emit_function emit);
// Backup replay: one message per line, lines ended by "\r", "\n" or "\r\n".
void backup_replay_lines(const char *data, size_t n, emit_function emit);
// The alarm datagram into out (room for 1600 bytes): its length.
size_t tolv_encode(char *out, uint32_t when, const char *text, uint32_t text_len);

}  // extern "C"
