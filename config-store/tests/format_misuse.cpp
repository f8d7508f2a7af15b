// Outside text passed as the format of a key lookup must not compile; the
// same lookup through "%s" must. (Built only by check_format_misuse.sh.)
#include "paramdb.h"

#ifdef MISUSE
const char *lookup(cfg_ctx *ctx, const char *outside_text) { return cfg_get(ctx, outside_text); }
#else
const char *lookup(cfg_ctx *ctx, const char *outside_text) { return cfg_get(ctx, "%s", outside_text); }
#endif
