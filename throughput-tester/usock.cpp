// Per-socket records of the UDP paths: how many slots read and write on a
// shared socket (so the loop's callbacks are registered once per socket),
// and the good and failed reads and writes behind the diagnostic lines.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dovex.h"

namespace {

// Owns the records, keyed by socket descriptor: they are allocated in dovex_usock_set_add and
// freed in dovex_usock_set_del or on re-initialisation.
dovex_array usock_set{nullptr, 0};

[[noreturn]] void violated(const char *condition) {
  std::fprintf(stderr, "%s: assertion failed: %s\n", dovex_global.prog_name, condition);
  std::abort();
}

// Aborts instead of returning null, so callers dereference the result unchecked. A descriptor must
// therefore be added before any counter call on it.
dovex_usock *record(int sd) {
  auto *u = static_cast<dovex_usock *>(dovex_array_search(&usock_set, sd));
  if (u == nullptr) violated("dovex_usock_set_get(sd) != NULL");
  return u;
}

}  // namespace

void dovex_usock_set_init() {
  if (usock_set.head != nullptr) {
    // A repeated init drops leftover records first, while the array still holds their pointers.
    // Empty slots are null, which free ignores.
    for (int i = 0; i < usock_set.capacity; ++i) std::free(usock_set.head[i]);
    dovex_array_delete(&usock_set);
  }
  dovex_array_init(&usock_set);
}

dovex_usock *dovex_usock_set_get(int sd) { return record(sd); }

void dovex_usock_set_add(int sd) {
  // Zeroed memory starts every counter at 0.
  auto *u = static_cast<dovex_usock *>(std::calloc(1, sizeof(dovex_usock)));
  if (u == nullptr) violated("out of memory");
  dovex_array_add(&usock_set, sd, u);
}

void dovex_usock_set_del(int sd) {
  // Fetch the pointer before the slot is cleared, as it is still needed for the free.
  dovex_usock *u = record(sd);
  dovex_array_del(&usock_set, sd);
  std::free(u);
}

// Returns the count before the increment, while dovex_usock_writer_del returns it after the
// decrement. With two writers the adds give 0, 1 and the removals 1, 0, so 0 marks both the first
// to join and the last to leave.
int dovex_usock_writer_add(int sd) { return record(sd)->writers++; }

int dovex_usock_writer_del(int sd) {
  dovex_usock *u = record(sd);
  if (!(u->writers > 0)) violated("writers > 0");
  return --u->writers;
}

int dovex_usock_reader_add(int sd) { return record(sd)->readers++; }

int dovex_usock_reader_del(int sd) {
  dovex_usock *u = record(sd);
  if (!(u->readers > 0)) violated("readers > 0");
  return --u->readers;
}

void dovex_usock_write_error(int sd, int local, int remote, int err, int verbose) {
  dovex_usock *u = record(sd);
  // Counted even when not verbose, and before printing, so the line includes this failure.
  ++u->write_soft_errors;
  if (verbose)
    std::fprintf(stderr, "%d %d-%d: sendto: wr_soft_errors=%d wr_ok_full=%d wr_ok_partial=%d errno=%d: %s\n", sd,
                 local, remote, u->write_soft_errors, u->good_writes_full, u->good_writes_partial, err,
                 std::strerror(err));
}

void dovex_usock_read_error(int sd, int err, int verbose) {
  dovex_usock *u = record(sd);
  ++u->read_soft_errors;
  if (verbose)
    std::fprintf(stderr, "%d: recvfrom: read_soft_errors=%d good_reads=%d errno=%d: %s\n", sd, u->read_soft_errors,
                 u->good_reads, err, std::strerror(err));
}

void dovex_usock_write_good_full(int sd) { ++record(sd)->good_writes_full; }
void dovex_usock_write_good_partial(int sd) { ++record(sd)->good_writes_partial; }
void dovex_usock_read_good(int sd) { ++record(sd)->good_reads; }
