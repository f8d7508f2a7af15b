// libhelm: the message catalogue of the front-panel texts.
//
// set_po_access_path() chooses the catalogue <directory>/<language>/<domain>.po,
// the language being the first word of /etc/lang; gettext() looks a text up
// in it. Entries are pairs of lines
//     msgid "text"
//     msgstr "translation"
// without escapes, continuation lines, plural forms or contexts.
#pragma once

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0, or -1 (the catalogue stays as it was) when /etc/lang cannot be read.
DEVICE_EXPORT int set_po_access_path(const char *domain, const char *directory);

// The translation of text, or text itself, in a process-wide buffer that the
// next call overwrites. The prototype is the C library's, so a file may see
// both declarations; a program linked with this library gets this lookup.
#ifdef __cplusplus
DEVICE_EXPORT char *gettext(const char *text) noexcept __attribute__((format_arg(1)));
#else
DEVICE_EXPORT char *gettext(const char *text) __attribute__((nothrow, format_arg(1)));
#endif

#ifdef __cplusplus
}
#endif
