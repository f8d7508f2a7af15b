// libsift: string and number parsing of text ranges, and URL parsing.
//
// Range operations take a begin pointer and an end pointer (end excluded), so
// text held in memory is parsed in place; none of them reads at or past end.
// White space is blank, tab, CR, LF, vertical tab and form feed.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Value parsers: 0 when the whole text parsed (the value is stored), non-zero
// otherwise (the result is left untouched, so the caller keeps its default).
// Numbers are decimal, without sign or blanks. Booleans are "enabled", "true",
// "yes", "on", "1" and "disabled", "false", "no", "off", "0", in any case.
int str_get_bool(const char *text, int *out);
int str_get_uint8(const char *text, uint8_t *out);
int str_get_uint16(const char *text, uint16_t *out);
int str_get_uint32(const char *text, uint32_t *out);
int str_get_ip(const char *text, struct in_addr *out);  // dotted IPv4, network order

// The text of a boolean value ("true" or "false"), for log lines.
const char *str_bool(int value);

// The start of the next line in [*cursor, end), or null when none is left.
// *line_end is set to the end of that line without its newline, and *cursor
// moves past the newline.
const char *strbe_get_line(const char **cursor, const char *end, const char **line_end);

// The first position that is not white space (end when there is none).
const char *strbe_skip_ws(const char *begin, const char *end);
// The end after trailing white space is dropped (begin when all is white).
const char *strbe_skipr_ws(const char *begin, const char *end);
// The first position of ch in the range, or null.
const char *strbechr(const char *begin, const char *end, int ch);
// Moves *begin past leading white space and returns the end after trailing
// white space.
const char *strbe_trim(const char **begin, const char *end);
// A heap copy of the range with a terminator (free it), or null without memory.
char *strbedup(const char *begin, const char *end);
// 0 with the value stored when the whole range is a decimal number that fits
// 32 bits; negative otherwise.
int strbe_get_uint32(const char *begin, const char *end, uint32_t *out);

// Moves *p past leading white space and returns the position just after the
// last character that is not white space; the caller terminates there.
char *str_trim(char **p);

// A parsed URL: [scheme "://"] [user "@"] host [":" port] [path].
// scheme is null when absent; host is never empty ("[...]" IPv6 literals keep
// no brackets); port is the given one, or 443 for https and 80 otherwise; path
// starts with "/" ("/" when the URL has none).
struct url {
  char *scheme;
  char *host;
  uint16_t port;
  char *path;
};

// The parsed URL of [begin, end), or null when the text is no URL.
struct url *create_url(const char *begin, const char *end);
void free_url(struct url *u);

#ifdef __cplusplus
}
#endif
