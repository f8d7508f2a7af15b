// The product description: printing from the active or backup set, and
// storing a file into both sets.
#include "flash_sets.h"
#include "jotter.h"
#include "product.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ops_test;

class Product : public ::testing::Test {
 protected:
  void SetUp() override {
    root();
    check_device();
    out_ = scratch_dir() + "/product.out";
    ::unlink(out_.c_str());
  }
  // Part 0 holds the older set (generation 5), part 1 the newer (6).
  void parts(const std::string &older_product, const std::string &newer_product) {
    Set older(5, "cfg=backup\n", older_product), newer(6, "cfg=active\n", newer_product);
    ASSERT_EQ(write_part(0, &older.s), 0);
    ASSERT_EQ(write_part(1, &newer.s), 0);
  }
  std::string out_;
};

TEST_F(Product, PrintTakesTheActiveSetsBlock) {
  parts("product.model=B\n", "product.model=A\n");
  EXPECT_EQ(print_product(out_.c_str()), 0);
  EXPECT_EQ(harness::read_file(out_), "product.model=A\n");
}

TEST_F(Product, PrintFallsBackToTheBackupSet) {
  parts("product.model=B\n", "");
  EXPECT_EQ(print_product(out_.c_str()), 0);
  EXPECT_EQ(harness::read_file(out_), "product.model=B\n");
}

TEST_F(Product, PrintWithoutAnyProductBlockFails) {
  parts("", "");
  EXPECT_EQ(print_product(out_.c_str()), -1);
  EXPECT_FALSE(harness::exists(out_));
}

TEST_F(Product, StoreWritesBothSetsInThePartsOrder) {
  parts("product.model=B\n", "product.model=A\n");
  std::string file = scratch_dir() + "/new-product";
  harness::write_file(file, "product.model=NEW\nradio.1.name=x\n");
  set_level(4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_product(file.c_str()), 0);
  std::string err = testing::internal::GetCapturedStderr();
  set_level(3);
  EXPECT_NE(err.find("Product definition updated successfully under 'active'.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Product definition updated successfully under 'backup'.\n"), std::string::npos) << err;

  // The former active set went into the older part and is the newest; the
  // former backup set went into the part that was active, with its own
  // generation. Both carry the new product block.
  Set p0, p1;
  ASSERT_EQ(read_part(0, &p0.s), 0);
  ASSERT_EQ(read_part(1, &p1.s), 0);
  EXPECT_EQ(text_of(p0.s.config), "cfg=active\n");
  EXPECT_EQ(blockset_generation(&p0.s), 7u);
  EXPECT_EQ(text_of(p1.s.config), "cfg=backup\n");
  EXPECT_EQ(blockset_generation(&p1.s), 5u);
  EXPECT_EQ(text_of(p0.s.product), "product.model=NEW\nradio.1.name=x\n");
  EXPECT_EQ(text_of(p1.s.product), "product.model=NEW\nradio.1.name=x\n");
  EXPECT_EQ(ReadSet(CFG_TYPE_ACTIVE).config(), "cfg=active\n");
  EXPECT_EQ(ReadSet(CFG_TYPE_BACKUP).config(), "cfg=backup\n");
}

TEST_F(Product, StoreOfAnEmptyOrMissingFileChangesNothing) {
  parts("product.model=B\n", "product.model=A\n");
  const std::string before = flash_bytes();
  std::string empty = scratch_dir() + "/empty-product";
  harness::write_file(empty, "");
  for (const std::string &f : {empty, scratch_dir() + "/missing-product"}) {
    set_level(4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_product(f.c_str()), -1) << f;
    std::string err = testing::internal::GetCapturedStderr();
    set_level(3);
    EXPECT_NE(err.find("Product definition update failed.\n"), std::string::npos) << err;
    EXPECT_EQ(flash_bytes(), before) << f;
  }
}

TEST_F(Product, StoreNeedsBothSets) {
  // A blank store holds no readable set.
  root().write(CFG_DEVICE, std::string(root().read(CFG_DEVICE).size(), '\0'));
  const std::string blank = flash_bytes();
  std::string file = scratch_dir() + "/new-product";
  harness::write_file(file, "product.model=NEW\n");
  EXPECT_EQ(write_product(file.c_str()), -1);
  EXPECT_EQ(flash_bytes(), blank);
}

}  // namespace
