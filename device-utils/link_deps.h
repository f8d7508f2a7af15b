// What the link-information sources take from the library's readers.
#pragma once

#if __has_include("helm_readers.h")
#include "helm_readers.h"
#else
// Until the readers join the library (they are built beside these sources).
#include "paramdb.h"
#ifdef __cplusplus
extern "C" {
#endif
const char *prod_spec_get(const char *key);
cfg_ctx *prod_spec_get_ctx(void);
const char *cpu_vendor(void);
char *trimr_string(char *text);
void die(const char *format, ...) __attribute__((noreturn, format(printf, 1, 2)));
#ifdef __cplusplus
}
#endif
#endif
