// Small helpers shared by the configuration store's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "paramdb.h"

namespace paramdb_test {

struct StoreDeleter {
  void operator()(cfg_ctx *ctx) const { cfg_destroy(ctx); }
};
using Store = std::unique_ptr<cfg_ctx, StoreDeleter>;

struct IteratorDeleter {
  void operator()(cfg_iterator *it) const { cfg_free_iterator(it); }
};
using Iterator = std::unique_ptr<cfg_iterator, IteratorDeleter>;

inline Store read_store(std::string_view text) {
  Store s(cfg_create());
  EXPECT_NE(s, nullptr);
  cfg_read(s.get(), text.data(), text.size());
  return s;
}

inline std::string dump(cfg_ctx *ctx, int *visited = nullptr) {
  char *text = nullptr;
  uint32_t len = 0;
  int r = cfg_dump(ctx, &text, &len);
  if (visited) *visited = r;
  EXPECT_GE(r, 0);
  if (text == nullptr) return {};
  std::string out(text, len);
  EXPECT_EQ(text[len], '\0');
  std::free(text);
  return out;
}

// What the library logs (on standard error) while fn runs.
template <typename F>
std::string logged(F &&fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// The access count of a keyed entry (found through the sorted index).
inline uint32_t access_count(cfg_ctx *ctx, const char *key) {
  for (uint32_t i = 0; i < ctx->keyed_count; ++i)
    if (std::string_view(ctx->index[i]->key) == key) return ctx->index[i]->access_count;
  ADD_FAILURE() << "no key " << key;
  return 0;
}

}  // namespace paramdb_test
