// The data buffer: a heap byte buffer with zlib compression and
// decompression, and whole-file reading and writing.
//
// A blob owns its buffer. A blob is valid when it exists, has a buffer and a
// non-zero length; functions that take a blob as input treat an invalid blob
// as "no data". None of them logs: callers report failures.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct blob {
  unsigned char *data;  // heap buffer (malloc), or null
  uint32_t length;
};

// A blob with a zeroed buffer of n bytes and length n; for n = 0 a blob
// without buffer and length 0; null when memory fails.
struct blob *blob_new(uint32_t n);
// A copy with its own buffer; null for a null blob or when memory fails.
struct blob *blob_dup(const struct blob *b);
// Enlarges the buffer by n bytes (the new bytes are zero) and adds n to the
// length; 0, or -1 when memory fails (the blob is unchanged).
int blob_grow(struct blob *b, uint32_t n);
// Frees buffer and record; b may be null.
void blob_free(struct blob *b);
// Non-zero when b is valid.
int blob_valid(const struct blob *b);

// A new blob with the zlib stream of the input (level 9), or the inflated
// data of a zlib stream; null when the input is not valid or the conversion
// fails. The output starts at twice the input length and grows by 4096 bytes
// until the result fits.
struct blob *blob_compress(const struct blob *b);
struct blob *blob_uncompress(const struct blob *b);

// Reads the whole file into a new blob whose length is the file size, with
// one zero byte after it (so text can be used as a terminated string); 0, or
// -1 with *out null.
int blob_from_file(const char *path, struct blob **out);
// Writes the blob's bytes to path (created or truncated), or to standard
// output (left open) when path is "-"; 0, or -1 when path is null, the file
// cannot be opened, the write does not complete (a blob of length 0 does not)
// or the flush fails.
int write_blob(const char *path, const struct blob *b);

#ifdef __cplusplus
}
#endif
