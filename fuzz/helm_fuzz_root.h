// A private device root for the fuzz targets that read files: a mkdtemp
// directory named by DEVICE_ROOT, made before the library resolves a path and
// removed once the fuzzer process has ended, however it ends.
#pragma once

#include <stddef.h>

// Writes the file at a fixed path under the root (made on first use, with
// /etc, /tmp and /usr/share/po/de).
void fuzz_write(const char *fixed, const void *data, size_t size);
