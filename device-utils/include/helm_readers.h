// libhelm: readers of what the configuration manager publishes about the
// device (the running configuration /tmp/system.cfg, the product description
// /etc/product, the serial number /etc/serial-no), the firmware version line
// /usr/lib/version and the chip detected from it, a text-file walker with
// first-match callbacks, a MAC address parser, white-space trimmers and the
// fatal-error helper.
//
// All readers report failure by a null result or -1 and never log; only die()
// ends the process. The stores, the product file's missing flag and the
// detected chip are process-wide and unlocked: single-threaded use only.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "paramdb.h"
#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Running configuration (/tmp/system.cfg), read once and kept until closed.

// 0 when the store is open (reading the file now when needed), -1 when the
// file could not be read; a failure is not remembered.
DEVICE_EXPORT int tessera_open(void);
// The value of the key (taken literally), owned by the store; null when the
// key or the store is missing.
DEVICE_EXPORT const char *tessera_get(const char *key);
DEVICE_EXPORT cfg_ctx *tessera_get_ctx(void);
// Destroys the store; the next access reads the file again.
DEVICE_EXPORT void tessera_close(void);

// ---------------------------------------------------------------------------
// Product description (/etc/product). Once the file was found unreadable, the
// process never looks at it again: every later open fails.

DEVICE_EXPORT int prod_spec_open(void);
DEVICE_EXPORT const char *prod_spec_get(const char *key);
DEVICE_EXPORT cfg_ctx *prod_spec_get_ctx(void);
DEVICE_EXPORT void prod_spec_close(void);

// "product.name", or "product" when there is none.
DEVICE_EXPORT const char *product_name(void);
// "product.enterprise-name", or "manufacturer" when there is none.
DEVICE_EXPORT const char *product_manufacturer(void);

// ---------------------------------------------------------------------------
// Serial number, firmware version, chip

// The first line of /etc/serial-no, right-trimmed, in buffer (zeroed first);
// sixteen zeros when the file does not exist and size is at least 17. Null
// for a null buffer, size 0, a file without a first line or a text that does
// not fit.
DEVICE_EXPORT char *read_serial_no(char *buffer, size_t size);
// The first line of /usr/lib/version (at most size - 1 characters),
// right-trimmed; null when the file is missing or empty.
DEVICE_EXPORT char *read_firmware_version(char *buffer, size_t size);

// Platform ids of the chips detected from the firmware version line.
enum {
  CPU_ADM5120 = 1,
  CPU_AR2316 = 2,
  CPU_AR2317 = 3,
  CPU_AR5312 = 4,
  CPU_RT2880 = 5,
  CPU_SL3512 = 6,
  CPU_X86 = 7,
  CPU_XSCALE = 8,
  CPU_RT3052 = 9,
  CPU_RT3050 = 10,
};

// 1 when the chip named in the firmware version line has this platform id,
// else 0. A detected chip is remembered for the life of the process.
DEVICE_EXPORT int cpu_detect(int id);
DEVICE_EXPORT const char *cpu_vendor(void);

// ---------------------------------------------------------------------------
// Text-file walker

// Called for each name/value line; a non-zero result stops the walk.
typedef int (*iterate_callback)(void *user, const char *name, const char *value);

// Walks the lines of a text file (a fixed device path) in order (at most 1023 characters each,
// trimmed, empty ones skipped, only those beginning with prefix when prefix
// is not empty). A line is split at its first '=' or ':', else at its first
// blank; a line with none of them ends the walk. Nothing happens without a
// callback or when the file cannot be opened.
DEVICE_EXPORT void iterate(const char *path, const char *prefix, iterate_callback callback, void *user);

// First-match results; pass the callbacks below to iterate() with one of
// these as user. Each callback stops the walk at the first line it sees.
struct first_match_u32 {
  uint32_t value;
  bool valid;
};
struct first_match_i32 {
  int32_t value;
  bool valid;
};
struct first_match_string {
  char *buffer;
  int size;
  bool valid;
};

DEVICE_EXPORT int __return_first_match_in_u32(void *result, const char *name, const char *value);
DEVICE_EXPORT int __return_first_match_in_i32(void *result, const char *name, const char *value);
DEVICE_EXPORT int __return_first_match_in_string(void *result, const char *name, const char *value);

// ---------------------------------------------------------------------------
// Other helpers

// Parses six hexadecimal fields separated by ':' ("0:1A:2b:3C:4d:5E") into
// out. 0 on success, -1 otherwise (bytes already stored stay).
DEVICE_EXPORT int parse_macaddr(unsigned char out[6], const char *text);
// Removes trailing white space in place; returns text.
DEVICE_EXPORT char *trimr_string(char *text);
// The first character of text that is not white space.
DEVICE_EXPORT char *triml_string(char *text);
// Prints the message on standard error and ends the process with status 1.
DEVICE_EXPORT void die(const char *format, ...) __attribute__((noreturn, format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
