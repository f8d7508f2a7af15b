// libhelm: the item lines of the flat XML status documents, written on
// standard output as "  <tag>value</tag>\n". "N/A" stands for a missing
// value. The writers do not escape: pass text that may hold markup through
// escape_xml() first.
#pragma once

#include <stdint.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Nothing at all for a null tag; "N/A" for a null or empty text.
DEVICE_EXPORT void xml_str_item(const char *tag, const char *text);
DEVICE_EXPORT void xml_int_item(const char *tag, int value);
// The number when valid (its low byte) is set, else "N/A".
DEVICE_EXPORT void xml_int_item_opt(const char *tag, int value, int valid);
DEVICE_EXPORT void xml_int64_item(const char *tag, int64_t value);
// Six decimals.
DEVICE_EXPORT void xml_double_item(const char *tag, double value);

// Writes text with ", &, ', < and > replaced by their entities into buffer
// and returns it. A null buffer gets a heap buffer of exactly the escaped
// length + 1 (the caller frees it); a given buffer must be that large. Null
// when text is null or the allocation fails.
DEVICE_EXPORT char *escape_xml(const char *text, char *buffer);

#ifdef __cplusplus
}
#endif
