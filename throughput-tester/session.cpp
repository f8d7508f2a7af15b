// The per-pipe or per-slot session: negotiated parameters, counters,
// trackers, budgets and timer times; and the write-size sweep.
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dovex.h"

// Fills a session from the negotiated options, counts its traffic and picks the size of each
// write. Initialisation must come first: it clears all counters and sets the sweep's starting
// point. The add functions then feed a running total and an interval counter side by side, while
// dovex_write_sweep keeps its position in the session between calls.
void dovex_session_init(dovex_session *s, const dovex_greet_options *o, const dovex_sockaddr *remote,
                        socklen_t remote_len, int mode, int index) {
  std::memset(s, 0, sizeof *s);
  s->mode = mode;
  s->index = index;
  // Clamped so the copy below cannot run past s->remote.
  if (remote_len > sizeof s->remote) remote_len = sizeof s->remote;
  if (remote != nullptr) std::memcpy(&s->remote, remote, remote_len);
  s->remote_len = remote_len;
  s->must_send = o->server_send;
  s->max_bit_rate = o->bit_rate;
  s->max_pkt_rate = o->pkt_rate;
  s->stat_interval = o->stat_interval;
  s->test_duration = o->test_duration;
  s->write_delay = static_cast<int>(o->write_delay);
  s->keepalive_must_send = o->server_ka_send;
  s->keepalive_require = o->server_ka_req;
  s->keepalive_timeout = o->server_ka_tmout;
  s->keepalive_delay = o->server_ka_delay;
  // Both directions start from the same seed but advance separately.
  s->write_seed = s->read_seed = o->seed;
  s->verify_data = o->verify_data;
  s->random_fill = o->random_fill;
  s->fill_byte = o->fill_byte;
  s->pause_duration = o->pause_duration;
  s->overhead = o->overhead;
  s->sweep_random = o->sweep_random;
  s->sweep_step = o->sweep_step;
  s->write_floor = o->write_floor;
  s->write_ceil = o->write_ceil;
  s->partial_minmax = o->partial_minmax;
  s->duration_done = 0;
  s->keepalives_recv = 0;
  s->sweep_seed = s->dst_seed = static_cast<uint32_t>(std::time(nullptr));
  s->write_sweep_current = s->write_floor;
  for (int i = 0; i < 6; ++i) {
    // Extreme starting values, so that the first ordinary rate measured replaces both.
    s->rate_min[i] = FLT_MAX;
    s->rate_max[i] = FLT_MIN;
  }
}

void dovex_session_write_add(dovex_session *s, int n) {
  // A negative result from a failed call is not counted; zero still counts as a write.
  if (n < 0) return;
  s->bytes_sent_total += static_cast<uint64_t>(n);
  s->bytes_sent_interval += static_cast<uint64_t>(n);
  ++s->writes_total;
  ++s->writes_interval;
}

void dovex_session_read_add(dovex_session *s, int n) {
  if (n < 0) return;
  s->bytes_recv_total += static_cast<uint64_t>(n);
  s->bytes_recv_interval += static_cast<uint64_t>(n);
  ++s->reads_total;
  ++s->reads_interval;
}

// Returns the current size and prepares the next one. With floor 100, ceiling 250 and step 100 it
// yields 100, 200, then 100 again, as 300 is too large; a negative step wraps from floor to
// ceiling.
int dovex_write_sweep(dovex_session *s) {
  if (!(s->write_floor <= s->write_ceil)) {
    std::fprintf(stderr, "%s: assertion failed: write_floor <= write_ceil\n", dovex_global.prog_name);
    std::abort();
  }
  int result = s->write_sweep_current;
  if (s->sweep_random) {
    s->write_sweep_current = dovex_rand_next(&s->sweep_seed, s->write_floor, s->write_ceil);
  } else {
    // Added in long long so that a large step cannot overflow int before the range check.
    long long next = static_cast<long long>(s->write_sweep_current) + s->sweep_step;
    if (next < s->write_floor) s->write_sweep_current = s->write_ceil;
    else if (next > s->write_ceil) s->write_sweep_current = s->write_floor;
    else s->write_sweep_current = static_cast<int>(next);
  }
  return result;
}

bool dovex_session_rate_limited(const dovex_session *s) { return s->max_bit_rate > 0 || s->max_pkt_rate > 0; }
