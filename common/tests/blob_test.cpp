/*
 * Checks heap blobs, a data pointer with a length, from creation and growth through zlib packing
 * to reading and writing files. Inputs come from make, results are compared through text, and
 * blob_ptr frees what it holds at the end of a scope. blob_from_file hands back a raw pointer
 * instead, so those tests call blob_free before they reuse the variable. The file tests work in a
 * directory of their own and remove its files first, since rmdir needs it empty.
 */
#include "blob.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <zlib.h>

namespace {

// unique_ptr would otherwise use delete; a blob has to go back through blob_free.
struct blob_deleter {
  void operator()(blob *b) const { blob_free(b); }
};
using blob_ptr = std::unique_ptr<blob, blob_deleter>;

blob_ptr make(const std::string &s) {
  blob_ptr b(blob_new(static_cast<uint32_t>(s.size())));
  // blob_new(0) leaves data null, and memcpy must not be given a null pointer even for zero bytes.
  if (!s.empty()) std::memcpy(b->data, s.data(), s.size());
  return b;
}

// The length is passed explicitly, so zero bytes inside binary content are kept and compared.
std::string text(const blob *b) { return std::string(reinterpret_cast<const char *>(b->data), b->length); }

std::string temp_dir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/blobtest.XXXXXX";
  return ::mkdtemp(tmpl);
}

TEST(Blob, NewDupGrowAndValidity) {
  blob_ptr empty(blob_new(0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->data, nullptr);
  EXPECT_EQ(empty->length, 0u);
  // A blob without bytes counts as invalid, just like a null pointer, although it exists and must
  // be freed.
  EXPECT_FALSE(blob_valid(empty.get()));
  EXPECT_FALSE(blob_valid(nullptr));

  blob_ptr b(blob_new(8));
  ASSERT_TRUE(blob_valid(b.get()));
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(b->data[i], 0);
  std::memcpy(b->data, "abcdefgh", 8);
  // The argument is the number of bytes to add, not the new size: 8 + 4 = 12. Old content stays in
  // front and the added bytes are zero, as index 11 shows.
  ASSERT_EQ(blob_grow(b.get(), 4), 0);
  EXPECT_EQ(b->length, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b->data), 8), "abcdefgh");
  EXPECT_EQ(b->data[11], 0);

  blob_ptr c(blob_dup(b.get()));
  ASSERT_NE(c, nullptr);
  // The copy has its own buffer, so both can be freed independently.
  EXPECT_NE(c->data, b->data);
  EXPECT_EQ(text(c.get()), text(b.get()));
  EXPECT_EQ(blob_dup(nullptr), nullptr);
  blob_free(nullptr);
}

TEST(Blob, CompressOfNothingGivesNull) {
  blob_ptr empty(blob_new(0));
  EXPECT_EQ(blob_compress(nullptr), nullptr);
  EXPECT_EQ(blob_compress(empty.get()), nullptr);
  EXPECT_EQ(blob_uncompress(nullptr), nullptr);
  EXPECT_EQ(blob_uncompress(empty.get()), nullptr);
}

// Round trips, including data that inflates to far more than twice the
// stream (the output grows 4096 bytes at a time until it fits) and data that
// does not compress at all (the output must grow for compress2 too).
TEST(Blob, CompressAndUncompressRoundTrip) {
  std::string random(20000, '\0');
  unsigned x = 12345;
  // A fixed seed gives the same bytes on each run. The shift by 16 skips the low bits, which
  // repeat quickly in this kind of generator and would make the data compressible.
  for (char &c : random) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  for (const std::string &input : {std::string("a=b\n"), std::string(100000, 'x'), random}) {
    blob_ptr in = make(input);
    blob_ptr packed(blob_compress(in.get()));
    ASSERT_NE(packed, nullptr) << input.size();
    // For zlib this is the capacity on entry and the produced size on return.
    uLongf n = input.size();
    std::string check(input.size(), '\0');
    // Unpacking with zlib directly shows that the packed form is a plain zlib stream, independent
    // of blob_uncompress.
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(check.data()), &n, packed->data, packed->length), Z_OK);
    EXPECT_EQ(check, input);
    blob_ptr out(blob_uncompress(packed.get()));
    ASSERT_NE(out, nullptr) << input.size();
    EXPECT_EQ(text(out.get()), input);
  }
}

TEST(Blob, UncompressOfGarbageFails) {
  blob_ptr junk = make("this is no zlib stream");
  EXPECT_EQ(blob_uncompress(junk.get()), nullptr);
  // The temporary blob from make lives until the end of this statement, so the input is still
  // there while it is compressed.
  blob_ptr packed(blob_compress(make(std::string(5000, 'q')).get()));
  ASSERT_NE(packed, nullptr);
  // Just the recorded length shrinks; the buffer itself is untouched and is freed as usual.
  packed->length /= 2;  // truncated stream
  EXPECT_EQ(blob_uncompress(packed.get()), nullptr);
}

TEST(Blob, FromFile) {
  std::string dir = temp_dir();
  std::string path = dir + "/f";
  FILE *f = std::fopen(path.c_str(), "w");
  std::fputs("key=value\n", f);
  std::fclose(f);
  blob *b = nullptr;
  ASSERT_EQ(blob_from_file(path.c_str(), &b), 0);
  EXPECT_EQ(text(b), "key=value\n");
  EXPECT_EQ(b->data[b->length], 0);  // the terminator after the content
  blob_free(b);

  std::string empty = dir + "/empty";
  std::fclose(std::fopen(empty.c_str(), "w"));
  ASSERT_EQ(blob_from_file(empty.c_str(), &b), 0);
  EXPECT_EQ(b->length, 0u);
  // Unlike blob_new(0), reading an empty file gives a non-null data pointer, because the
  // terminator needs a byte.
  ASSERT_NE(b->data, nullptr);
  EXPECT_EQ(b->data[0], 0);
  blob_free(b);

  // A non-null marker that is never followed: finding null afterwards proves that a failed read
  // resets the caller's pointer.
  b = reinterpret_cast<blob *>(1);
  EXPECT_EQ(blob_from_file((dir + "/missing").c_str(), &b), -1);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(blob_from_file(dir.c_str(), &b), -1);  // a directory cannot be read
  EXPECT_EQ(b, nullptr);
  std::remove(path.c_str());
  std::remove(empty.c_str());
  ::rmdir(dir.c_str());
}

TEST(Blob, WriteToFileAndFailures) {
  std::string dir = temp_dir();
  std::string path = dir + "/out";
  blob_ptr b = make("hello");
  ASSERT_EQ(write_blob(path.c_str(), b.get()), 0);
  blob *back = nullptr;
  ASSERT_EQ(blob_from_file(path.c_str(), &back), 0);
  EXPECT_EQ(text(back), "hello");
  blob_free(back);

  blob_ptr empty(blob_new(0));
  // The path is writable here, as the call above showed, so the refusal comes from the blob having
  // no bytes.
  EXPECT_EQ(write_blob(path.c_str(), empty.get()), -1);
  EXPECT_EQ(write_blob(nullptr, b.get()), -1);
  EXPECT_EQ(write_blob((dir + "/no/such/dir").c_str(), b.get()), -1);
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(Blob, WriteToStandardOutputLeavesItOpen) {
  blob_ptr b = make("to stdout\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(write_blob("-", b.get()), 0);
  // The second write is the actual check: it would fail or lose its text if the first had closed
  // standard output.
  EXPECT_EQ(write_blob("-", b.get()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\nto stdout\n");
}

}  // namespace
