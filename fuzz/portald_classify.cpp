// The request bytes as portald's connection reads them: the first bytes
// classified (method, TLS hello or neither), the header gathered in segments
// (the input's first byte gives the segment length) up to the 4040-byte
// limit, and the same bytes read as a connection-tracking table.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "portald.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t segment = data[0] == 0 ? 1 : data[0];
  const char *text = reinterpret_cast<const char *>(data + 1);
  size_t len = size - 1;

  char peek[kHeaderSize + 1];
  size_t n = len < static_cast<size_t>(kHeaderSize) ? len : static_cast<size_t>(kHeaderSize);
  std::memcpy(peek, text, n);
  peek[n] = '\0';
  for (bool tls : {false, true}) classify_peek(peek, static_cast<int>(n), tls);

  char header[kHeaderSize];
  int held = 0;
  for (size_t at = 0; at < len && held < kHeaderSize; at += segment) {
    size_t piece = std::min(segment, len - at);
    piece = std::min(piece, static_cast<size_t>(kHeaderSize - held));
    std::memcpy(header + held, text + at, piece);
    held += static_cast<int>(piece);
    if (header_complete(header, held)) break;
  }

  std::string table(text, len);
  if (FILE *fp = fmemopen(table.data(), table.size() == 0 ? 1 : table.size(), "r")) {
    original_port(fp, "10.0.0.1", 40000, kListenPort);
    std::fclose(fp);
  }
  return 0;
}
