// The firmware updater: image checks (image.cpp), the flash writer
// (writer.cpp) and the install flow with its miniature root (install.cpp,
// main.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------- run options

// The options of the run, all off at start; the image check may turn an
// install into a write (product-file images).
struct run_options {
  bool check = false;    // -c: check only
  bool install = false;  // -m: scripts, miniature root, re-execution with -f
  bool write = false;    // -f: write the flash and reboot
  bool force = false;    // -F: passed on from the -m run to the -f run
};
extern run_options g_options;

// Fixed paths.
inline constexpr const char *kImagePath = "/tmp/flashup.bin";
inline constexpr const char *kPreInstall = "/tmp/pre-install";
inline constexpr const char *kPostInstall = "/tmp/post-install";
inline constexpr const char *kFisPartition = "FIS and config";

// ---------------------------------------------------------------- image format

inline constexpr uint32_t kHeaderSize = 268;
inline constexpr uint32_t kRecordHead = 56;     // magic .. size word
inline constexpr uint32_t kRecordOverhead = 64; // head + CRC + signature
inline constexpr uint32_t kTrailerSize = 12;
inline constexpr const char kProductMarker[] = "FW_PRODUCT_FILE_IMAGE";

inline uint32_t be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t image_signature(uint32_t seed, const unsigned char *data, uint64_t length);

int read_device_version(char *buf, size_t size);
// Start and length of the product (text before the first ".") and series
// (text between the first and second ".") components; false when missing.
bool version_product_part(const char *version, const char **start, size_t *length);
bool version_second_part(const char *version, const char **start, size_t *length);
int version_second_parts_equal(const char *device, const char *image);
int version_products_compatible(const char *device, const char *image);
int check_image_version(const char *image_version);

int check_image_header(const unsigned char *image, uint64_t length);
// 0 flash record, 1 non-flash record, negative on error. `after_other` is
// true when a non-flash record came earlier in the image.
int check_partition_record(const unsigned char *record, uint64_t available, bool after_other = false);
int check_image_trailer(const unsigned char *image, uint64_t length);
int check_image_file(const char *path);
// Writes a non-flash record's data: the "upgrade" archive through tar into
// /tmp, any other record as the file /tmp<name>. 0, or -1.
int extract_record(const unsigned char *record, uint64_t length, const char *name);
// True for a name that may become a file of /tmp: "/" and one component of
// letters, digits, ".", "_" and "-", other than "." and "..".
bool safe_record_name(const char *name);
// True when the header marks a product-file image.
bool product_image(const unsigned char *image);

// ---------------------------------------------------------------- flash writer

inline constexpr uint32_t kWriteUnit = 131072;
inline constexpr uint32_t kFisEntries = 8;
inline constexpr uint32_t kFisEntrySize = 256;

uint32_t crc32_plain(uint32_t crc, const unsigned char *data, size_t length);
int write_image_file(const char *path);
int write_partition(const unsigned char *data, uint32_t length, int index, const char *name);
int update_fis_checksum(int index, const char *name);
void flash_lock(int index, int lock);
long long mtd_size(int index);
int write_product_file(const unsigned char *data, uint32_t length);

// ---------------------------------------------------------------- install

int check_and_log(const char *path);
int run_script(const char *path);
int copy_file(const char *path, const char *prefix);
int make_mtd_nodes(const char *directory);
int build_miniroot();
int switch_root_and_exec(const char *new_root, const char *old_root, char *const argv[]);
// Runs a program from an argument vector (no shell) and waits for it; the
// exit status, or -1 when it could not be started or did not exit.
int spawn_and_wait(const std::vector<std::string> &argv, int stdin_fd = -1);
