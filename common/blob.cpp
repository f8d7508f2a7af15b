/*
 * Manages heap buffers of bytes with a 32-bit length: creating, copying, growing, compressing and
 * moving them to and from files. The functions that create a blob hand it to the caller, who
 * releases it with blob_free. Compression and decompression share one loop, convert, which retries
 * with a larger output until zlib has enough room.
 */
#include "blob.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr uint32_t grow_step = 4096;

// One zlib conversion into an output that starts at twice the input length
// and grows by grow_step bytes whenever zlib finds it too small.
template <typename Convert>
blob *convert(const blob *in, Convert conv) {
  if (!blob_valid(in)) return nullptr;
  uint64_t start = 2ull * in->length;
  // Doubled in 64 bits so that it cannot wrap; inputs above 2147483647 bytes are refused.
  if (start > UINT32_MAX) return nullptr;
  blob *out = blob_new(static_cast<uint32_t>(start));
  if (out == nullptr) return nullptr;
  uint32_t capacity = out->length;
  for (;;) {
    // zlib takes the room available in produced and overwrites it with the bytes written, so it is
    // set again on every pass.
    uLongf produced = capacity;
    int rc = conv(out->data, &produced, in->data, in->length);
    if (rc == Z_OK) {
      out->length = static_cast<uint32_t>(produced);
      return out;
    }
    out->length = capacity;
    // Only a too small output is worth another try; other zlib errors end the conversion. Each try
    // starts over from the first input byte: 100 bytes of input get 200 bytes of room, then 4296,
    // then 8392.
    if (rc != Z_BUF_ERROR || capacity > UINT32_MAX - grow_step || blob_grow(out, grow_step) != 0) {
      blob_free(out);
      return nullptr;
    }
    capacity = out->length;
  }
}

}  // namespace

extern "C" {

// The bytes start as zero. With n == 0 the blob exists but its data is null, which blob_valid
// rejects.
blob *blob_new(uint32_t n) {
  auto *b = static_cast<blob *>(std::calloc(1, sizeof(blob)));
  if (b == nullptr) return nullptr;
  if (n > 0) {
    b->data = static_cast<unsigned char *>(std::calloc(n, 1));
    if (b->data == nullptr) {
      std::free(b);
      return nullptr;
    }
  }
  b->length = n;
  return b;
}

// An empty blob is copied as an empty blob, so null means a null argument or no memory.
blob *blob_dup(const blob *b) {
  if (b == nullptr) return nullptr;
  auto *c = static_cast<blob *>(std::calloc(1, sizeof(blob)));
  if (c == nullptr) return nullptr;
  if (b->data != nullptr && b->length > 0) {
    c->data = static_cast<unsigned char *>(std::malloc(b->length));
    if (c->data == nullptr) {
      std::free(c);
      return nullptr;
    }
    std::memcpy(c->data, b->data, b->length);
    c->length = b->length;
  }
  return c;
}

int blob_grow(blob *b, uint32_t n) {
  if (b == nullptr || n > UINT32_MAX - b->length) return -1;
  if (n == 0) return 0;
  // The result goes into p first, because a failed realloc leaves the old block allocated and b
  // must still own it.
  auto *p = static_cast<unsigned char *>(std::realloc(b->data, static_cast<size_t>(b->length) + n));
  if (p == nullptr) return -1;
  std::memset(p + b->length, 0, n);
  b->data = p;
  b->length += n;
  return 0;
}

void blob_free(blob *b) {
  if (b == nullptr) return;
  std::free(b->data);
  std::free(b);
}

int blob_valid(const blob *b) { return b != nullptr && b->data != nullptr && b->length != 0; }

blob *blob_compress(const blob *b) {
  return convert(b, [](Bytef *dst, uLongf *dlen, const Bytef *src, uLong slen) {
    return compress2(dst, dlen, src, slen, 9);
  });
}

blob *blob_uncompress(const blob *b) {
  return convert(b, [](Bytef *dst, uLongf *dlen, const Bytef *src, uLong slen) {
    return uncompress(dst, dlen, src, slen);
  });
}

// Once out itself is known to be non-null, it is cleared first, so every later failure leaves the
// caller with null.
int blob_from_file(const char *path, blob **out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (path == nullptr) return -1;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // The size must stay below UINT32_MAX so that the size + 1 allocated below does not wrap to 0.
  if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) >= UINT32_MAX) {
    ::close(fd);
    return -1;
  }
  auto size = static_cast<uint32_t>(st.st_size);
  // One zero byte after the content, outside the length.
  blob *b = blob_new(size + 1);
  if (b == nullptr) {
    ::close(fd);
    return -1;
  }
  // Hides the extra zero byte again. An empty file therefore succeeds with length 0 and non-null
  // data.
  b->length = size;
  ssize_t n = size > 0 ? ::read(fd, b->data, size) : 0;
  ::close(fd);
  if (n != static_cast<ssize_t>(size)) {
    blob_free(b);
    return -1;
  }
  *out = b;
  return 0;
}

int write_blob(const char *path, const blob *b) {
  if (path == nullptr) return -1;
  bool to_stdout = std::strcmp(path, "-") == 0;
  FILE *f = to_stdout ? stdout : std::fopen(path, "wb");
  if (f == nullptr) return -1;
  bool ok = b != nullptr && b->data != nullptr && b->length > 0 &&
            std::fwrite(b->data, b->length, 1, f) == 1;
  // fwrite may only have filled the stdio buffer, so a full disk can first show up here or in
  // fclose. The file is closed even when ok is already false, while stdout is left open for its
  // other users.
  if (std::fflush(f) != 0) ok = false;
  if (!to_stdout && std::fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}

}  // extern "C"
