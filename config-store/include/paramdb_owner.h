// C++ owners for the configuration store's objects: each releases its object
// through the library however the scope ends.
#pragma once

#include "paramdb.h"

namespace paramdb {

// Owns an iterator from one of the cfg_create_*_iterator functions.
struct iterator_owner {
  cfg_iterator *it;
  explicit iterator_owner(cfg_iterator *i) : it(i) {}
  ~iterator_owner() { cfg_free_iterator(it); }
  iterator_owner(const iterator_owner &) = delete;
  iterator_owner &operator=(const iterator_owner &) = delete;
};

}  // namespace paramdb
