// The firmware image checks on arbitrary image files: the whole file check
// (header, record walk, trailer, product-file bounds) and the record and
// trailer checks on their own. Nothing may read outside the image.
#include "flashup.h"
#include "flashup_fuzz_root.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &root = flashup_fuzz_root();
  FILE *f = std::fopen((root + "/tmp/flashup.bin").c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
  g_options = {};  // no install run: nothing is unpacked
  check_image_file(kImagePath);

  // A copy of exactly the input's size, so any read past it is caught.
  std::vector<unsigned char> copy(data, data + size);
  if (size >= 4) check_image_trailer(copy.data(), size);
  if (size >= kHeaderSize) check_partition_record(copy.data() + kHeaderSize, size - kHeaderSize);
  else check_partition_record(copy.data(), size);
  return 0;
}
