#include <gtest/gtest.h>

#include "paramdb.h"

TEST(Store, ReadsAndFinds) {
  const char text[] = "a=1\nb = 2\n";
  cfg_ctx *ctx = cfg_create_ctx(text, sizeof text - 1);
  ASSERT_NE(ctx, nullptr);
  EXPECT_STREQ(cfg_get(ctx, "a"), "1");
  EXPECT_STREQ(cfg_get(ctx, "%s", "b"), "2");
  cfg_destroy(ctx);
}
