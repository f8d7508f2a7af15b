// The TCP pipe record, the pipe set where pipes are found by socket
// descriptor, and the liboop callbacks that run a pipe on either side:
// reading and verifying, writing at full speed or within the budgets,
// application keepalives, the watchdog, reports and the end of a pipe.
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dovex.h"

// Runs TCP pipes as callbacks of a liboop event loop, with the state of each pipe in its session
// and the pipe found by descriptor in dovex_pipe_set. tcp_pipe_start registers the reader, at most
// one kind of writer and the timers; the callbacks do a bounded piece of work and arm what comes
// next. The due times are kept in the session because cancelling a timer takes the same time,
// callback and pipe as arming it. tcp_pipe_stop and tcp_pipe_kill undo the registrations and free
// the pipe, so nothing may touch it after them or after end_pipe.
dovex_array dovex_pipe_set{nullptr, 0};

void dovex_pipe_set_init(dovex_array *set) { dovex_array_init(set); }

dovex_pipe *dovex_pipe_set_get(dovex_array *set, int sd) {
  return static_cast<dovex_pipe *>(dovex_array_get(set, sd));
}

void dovex_pipe_set_add(dovex_array *set, int sd, const dovex_sockaddr *remote, socklen_t remote_len,
                        const dovex_greet_options *opt) {
  // Zeroed memory gives flags and counters a start of 0 before dovex_session_init fills in the
  // session. The pipe lives until dovex_pipe_set_del frees it.
  auto *pipe = static_cast<dovex_pipe *>(std::calloc(1, sizeof(dovex_pipe)));
  if (pipe == nullptr) {
    std::fprintf(stderr, "%s: out of memory for a pipe\n", dovex_global.prog_name);
    std::exit(1);
  }
  pipe->sd = sd;
  dovex_session_init(&pipe->session, opt, remote, remote_len, 0, sd);
  dovex_array_add(set, sd, pipe);
}

void dovex_pipe_set_del(dovex_array *set, int sd) {
  // The pointer is fetched first, because once the entry is out of the set the pipe could no
  // longer be found to be freed. Pending callbacks still carry this pointer, so they must be
  // cancelled before the call.
  dovex_pipe *pipe = dovex_pipe_set_get(set, sd);
  dovex_array_del(set, sd);
  std::free(pipe);
}

// Arms the watchdog one keepalive_timeout, in microseconds, from now. The due time goes into the
// session so that the timer can be cancelled later with the same value.
void dovex_pipe_schedule_keepalive_timer(dovex_pipe *pipe, oop_call_time *callback) {
  dovex_session &s = pipe->session;
  s.tv_keepalive_require = dovex_now();
  dovex_timer_usec_add(&s.tv_keepalive_require, s.keepalive_timeout);
  dovex_global.oop_src->on_time(dovex_global.oop_src, s.tv_keepalive_require, callback, pipe);
}

// An fd_set has room only for descriptors below FD_SETSIZE; where that is 1024, 1023 is the last
// one accepted.
bool dovex_fd_usable(int sd) { return sd >= 0 && sd < FD_SETSIZE; }

namespace {

oop_source *src() { return dovex_global.oop_src; }
bool client_side() { return dovex_global.client_mode != 0; }
const timeval zero_time{0, 0};

// Writes and reads per callback at most: the loop stays fair to the other
// pipes, timers and signals while a socket keeps taking data.
constexpr int BATCH = 8;

// Shared by all pipes, so the contents hold only within one callback; the next pipe to run
// overwrites them.
std::vector<unsigned char> write_buffer, read_buffer;

dovex_pipe *pipe_of(int sd) { return static_cast<dovex_pipe *>(dovex_array_search(&dovex_pipe_set, sd)); }

void *on_tcp_read(oop_source *, int sd, oop_event, void *user);
void *on_tcp_write(oop_source *, int sd, oop_event, void *user);
void *on_tcp_rate_write(oop_source *, int sd, oop_event, void *user);
void *on_tcp_rate_delay(oop_source *, timeval, void *user);
void *on_tcp_duration(oop_source *, timeval, void *user);
void *on_tcp_interval(oop_source *, timeval, void *user);
void *on_tcp_keepalive_write(oop_source *, int sd, oop_event, void *user);
void *on_tcp_keepalive_time(oop_source *, timeval, void *user);
void *on_tcp_keepalive_require(oop_source *, timeval, void *user);
void *on_tcp_pipe_start_time(oop_source *, timeval, void *user);
void *on_sigint(oop_source *, int, void *user);
void *on_sigterm(oop_source *, int, void *user);

// Ending the pipe: the client reports and stops it; the server reports only
// while the test runs, then kills it.
void end_pipe(dovex_pipe *pipe) {
  // Copied first: tcp_pipe_stop frees the pipe, but close still needs the number.
  int sd = pipe->sd;
  if (client_side()) {
    report_broken_pipe_stat(stdout, pipe);
    tcp_pipe_stop(sd);
    ::close(sd);
  } else {
    // After the full duration on_tcp_duration has already printed the totals and set them to zero,
    // so a second report is left out.
    if (!pipe->session.duration_done) report_broken_pipe_stat(stdout, pipe);
    tcp_pipe_kill(sd);
  }
}

void schedule_stat_interval(dovex_pipe *pipe) {
  dovex_session &s = pipe->session;
  // Counted from now and not from the last due time, so a late report moves the following ones
  // back as well.
  s.tv_interval = dovex_now();
  s.tv_interval.tv_sec += s.stat_interval;
  src()->on_time(src(), s.tv_interval, on_tcp_interval, pipe);
}

void *on_tcp_read(oop_source *, int sd, oop_event, void *user) {
  auto *pipe = static_cast<dovex_pipe *>(user);
  dovex_session &s = pipe->session;
  unsigned char *buf = dovex_tcp_read_buffer();
  for (int i = 0; i < BATCH; ++i) {
    ssize_t n = ::read(sd, buf, static_cast<size_t>(dovex_global.tcp_read_size));
    if (n > 0) {
      // Any data counts as a sign of life for the watchdog, payload as much as keepalive bytes.
      ++s.keepalives_recv;
      tcp_check_data(sd, &s, buf, static_cast<int>(n));
      dovex_session_read_add(&s, static_cast<int>(n) + s.overhead);
      // A read that returns less than asked has emptied the socket, so another one would most
      // likely only give EAGAIN.
      if (n < dovex_global.tcp_read_size) break;  // drained
      continue;
    }
    if (n == 0) {
      std::fprintf(stderr, "read: connection closed on TCP socket %d\n", sd);
      // end_pipe frees the pipe, and s refers into it, so the callback has to return at once.
      end_pipe(pipe);
      return OOP_CONTINUE;
    }
    int e = errno;
    if (e == EINTR) {
      if (i == 0) std::fprintf(stderr, "read: EINTR on TCP socket %d\n", sd);
      break;
    }
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // Worth a message only on the first turn, when the loop had announced data. After a
      // successful read it is the normal end of a batch.
      if (i == 0) std::fprintf(stderr, "read: EAGAIN on TCP socket %d\n", sd);
      break;
    }
    std::fprintf(stderr, "read: errno=%d: %s\n", e, std::strerror(e));
    std::fprintf(stderr, "read: connection lost on TCP socket %d\n", sd);
    end_pipe(pipe);
    return OOP_CONTINUE;
  }
  return OOP_CONTINUE;
}

// One write of size bytes with the generator repaired after a short write.
// Returns the bytes written or -1 with errno.
ssize_t write_payload(int sd, dovex_session &s, int size) {
  unsigned char *buf = dovex_tcp_write_buffer();
  // dovex_fill_data moves write_seed on as it generates, so the old seed is kept for going back.
  // size must not exceed tcp_write_size, the length the buffer is grown to.
  uint32_t seed = s.write_seed;
  dovex_fill_data(&s, buf, 0, size);
  ssize_t wr = ::write(sd, buf, static_cast<size_t>(size));
  if (wr >= 0 && wr < size) {
    // The peer checks the stream against the same generator, so the seed may advance only by the
    // bytes that left. If 600 of 1000 bytes were written, going back and generating 600 again puts
    // the seed where byte 601 starts.
    s.write_seed = seed;
    dovex_fill_data(&s, buf, 0, static_cast<int>(wr));
  } else if (wr < 0) {
    // errno is saved around the repair because the callers decide by it what to do next.
    int e = errno;
    s.write_seed = seed;
    errno = e;
  }
  return wr;
}

// The write errors of both writers; true when the pipe has ended.
bool write_failed(dovex_pipe *pipe, int sd, const char *who) {
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return false;  // the socket is full: wait for the loop
  if (e == EINTR) {
    std::fprintf(stderr, "%s: EINTR on TCP socket %d\n", who, sd);
    return false;
  }
  if (e == EPIPE) std::fprintf(stderr, "%s: EPIPE on TCP socket %d\n", who, sd);
  else std::fprintf(stderr, "%s: errno=%d: %s\n", who, e, std::strerror(e));
  std::fprintf(stderr, "%s: connection lost on TCP socket %d\n", who, sd);
  end_pipe(pipe);
  return true;
}

void *on_tcp_write(oop_source *, int sd, oop_event, void *user) {
  auto *pipe = static_cast<dovex_pipe *>(user);
  dovex_session &s = pipe->session;
  for (int i = 0; i < BATCH; ++i) {
    int size = dovex_write_sweep(&s);
    ssize_t wr = write_payload(sd, s, size);
    if (wr < 0) {
      if (i == 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        std::fprintf(stderr, "write: EAGAIN on TCP socket %d\n", sd);
      // The result is not needed: the callback returns in either case, whether the pipe has ended
      // or waits for the socket.
      write_failed(pipe, sd, "write");
      return OOP_CONTINUE;
    }
    dovex_session_write_add(&s, static_cast<int>(wr) + s.overhead);
    // A short write leaves no room for another one now; the loop calls again when the socket is
    // writable.
    if (wr < size) break;  // the socket is full
  }
  return OOP_CONTINUE;
}

void *on_tcp_rate_write(oop_source *, int sd, oop_event, void *user) {
  auto *pipe = static_cast<dovex_pipe *>(user);
  dovex_session &s = pipe->session;
  int sweep = dovex_write_sweep(&s);
  int to_write = sweep;
  // The overhead counts against the byte budget, so it is taken off before the write is sized.
  // With 1000 bytes left, an overhead of 40 and a sweep size of 1460, 960 bytes are written and
  // the budget ends at 0. With a byte budget below 1 the sweep size stands uncut.
  if (s.rate_remaining >= 1) {
    long long room = static_cast<long long>(s.rate_remaining) - s.overhead;
    if (room < 0) room = 0;
    if (room < to_write) to_write = static_cast<int>(room);
  }
  ssize_t wr = write_payload(sd, s, to_write);
  if (wr < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) std::fprintf(stderr, "rate_write: EAGAIN on TCP socket %d\n", sd);
    write_failed(pipe, sd, "rate_write");
    return OOP_CONTINUE;
  }
  long long spent = static_cast<long long>(wr) + s.overhead;
  long long left = static_cast<long long>(s.rate_remaining) - spent;
  // The budget may go below zero, and is held at INT32_MIN so that it cannot wrap round to a large
  // positive one.
  s.rate_remaining = left < INT32_MIN ? INT32_MIN : static_cast<int>(left);
  if (s.pkt_remaining > INT32_MIN) --s.pkt_remaining;
  dovex_session_write_add(&s, static_cast<int>(wr) + s.overhead);
  // Each budget counts only if its limit is set. When one is used up, the writer is taken off the
  // loop, as a writable socket would otherwise call it on every turn. tv_send_rate was fixed at
  // the last refill, so the wait covers just the rest of that period, or nothing if it has passed.
  if ((s.max_bit_rate > 0 && s.rate_remaining < 1) || (s.max_pkt_rate > 0 && s.pkt_remaining < 1)) {
    src()->cancel_fd(src(), sd, OOP_WRITE);
    src()->on_time(src(), s.tv_send_rate, on_tcp_rate_delay, pipe);
  }
  return OOP_CONTINUE;
}

void *on_tcp_rate_delay(oop_source *, timeval, void *user) {
  auto *pipe = static_cast<dovex_pipe *>(user);
  dovex_session &s = pipe->session;
  // The next refill time is fixed before writing starts, so time spent writing is part of the
  // period. The budgets are set anew and not added to, so what is left of one does not carry over
  // into the next.
  s.tv_send_rate = dovex_now();
  dovex_timer_usec_add(&s.tv_send_rate, s.write_delay);
  s.rate_remaining = static_cast<int>(dovex_bps2bytes(s.max_bit_rate, s.write_delay));
  s.pkt_remaining = dovex_pps2packets(s.max_pkt_rate, s.write_delay);
  src()->on_fd(src(), pipe->sd, OOP_WRITE, on_tcp_rate_write, pipe);
  return OOP_CONTINUE;
}

void *on_tcp_interval(oop_source *, timeval now, void *user) {
  auto *pipe = static_cast<dovex_pipe *>(user);
  dovex_session &s = pipe->session;
  // The line is printed before the interval counters are cleared, and the timer is armed again by
  // hand because a liboop timer fires once.
  report_pipe_line(stdout, now, "prt", pipe->sd, s.bytes_recv_interval, s.bytes_sent_interval,
                   static_cast<float>(s.stat_interval), static_cast<long>(s.tv_start.tv_sec), s.test_duration,
                   s.reads_interval, s.writes_interval, s.rate_min, s.rate_max, s.partial_minmax);
  s.bytes_recv_interval = s.bytes_sent_interval = 0;
  s.reads_interval = s.writes_interval = 0;
  schedule_stat_interval(pipe);
  return OOP_CONTINUE;
}

void *on_tcp_duration(oop_source *, timeval now, void *user) {
  auto *pipe = static_cast<dovex_pipe *>(user);
  dovex_session &s = pipe->session;
  int sd = pipe->sd;
  // The totals are printed first, since the client branch frees the pipe that s refers to.
  report_pipe_line(stdout, now, "avg", sd, s.bytes_recv_total, s.bytes_sent_total,
                   static_cast<float>(s.test_duration), static_cast<long>(s.tv_start.tv_sec), s.test_duration,
                   s.reads_total, s.writes_total, s.rate_min, s.rate_max, 1);
  s.bytes_recv_total = s.bytes_sent_total = 0;
  s.reads_total = s.writes_total = 0;
  if (client_side()) {
    tcp_pipe_stop(sd);
    ::close(sd);
  } else {
    // The server keeps its side open and goes on reading, so the pipe ends when the client closes.
    // With duration_done set, end_pipe then prints no broken-pipe report.
    s.duration_done = 1;
    tcp_pipe_cancel_timers(sd);
  }
  return OOP_CONTINUE;
}

void *on_tcp_keepalive_time(oop_source *, timeval, void *user) {
  auto *pipe = static_cast<dovex_pipe *>(user);
  dovex_session &s = pipe->session;
  // The next send time is taken before waiting for the socket to become writable, so that wait
  // does not stretch the keepalive interval.
  s.tv_keepalive_send_next = dovex_now();
  dovex_timer_usec_add(&s.tv_keepalive_send_next, s.keepalive_delay);
  src()->on_fd(src(), pipe->sd, OOP_WRITE, on_tcp_keepalive_write, pipe);
  return OOP_CONTINUE;
}

void *on_tcp_keepalive_write(oop_source *, int sd, oop_event, void *user) {
  auto *pipe = static_cast<dovex_pipe *>(user);
  dovex_session &s = pipe->session;
  // One byte per interval is enough; left registered, the callback would run again as long as the
  // socket is writable.
  src()->cancel_fd(src(), sd, OOP_WRITE);
  // With -P the peer checks keepalive bytes as payload: send the next one.
  unsigned char byte = 0;
  uint32_t seed = s.write_seed;
  dovex_fill_data(&s, &byte, 0, 1);
  ssize_t wr = ::write(sd, &byte, 1);
  if (wr == 1) {
    dovex_session_write_add(&s, 1 + s.overhead);
    src()->on_time(src(), s.tv_keepalive_send_next, on_tcp_keepalive_time, pipe);
    return OOP_CONTINUE;
  }
  // The byte did not go out, so the generator goes back and the next attempt produces the same
  // one.
  s.write_seed = seed;
  int e = errno;
  if (wr < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)) {
    std::fprintf(stderr, "keepalive write: %s on TCP socket %d\n", e == EINTR ? "EINTR" : "EAGAIN", sd);
    // Tried again at the next keepalive time.
    src()->on_time(src(), s.tv_keepalive_send_next, on_tcp_keepalive_time, pipe);
    return OOP_CONTINUE;
  }
  if (wr < 0 && e == EPIPE) std::fprintf(stderr, "keepalive write: EPIPE on TCP socket %d\n", sd);
  else std::fprintf(stderr, "keepalive write: errno=%d: %s\n", e, std::strerror(e));
  std::fprintf(stderr, "keepalive write: connection lost on TCP socket %d\n", sd);
  end_pipe(pipe);
  return OOP_CONTINUE;
}

void *on_tcp_keepalive_require(oop_source *, timeval, void *user) {
  auto *pipe = static_cast<dovex_pipe *>(user);
  dovex_session &s = pipe->session;
  // The counter covers the time since the last check, so a silent peer is noticed after one to two
  // timeouts. With checks at 2, 4 and 6 seconds and the last byte at 2.1, the check at 4 passes
  // and the one at 6 ends the pipe.
  if (s.keepalives_recv > 0) {
    s.keepalives_recv = 0;
    dovex_pipe_schedule_keepalive_timer(pipe, on_tcp_keepalive_require);
    return OOP_CONTINUE;
  }
  const char *why = "peer not sending keepalives? (see option -K)";
  if (client_side()) std::fprintf(stderr, "%d: breaking pipe: %s\n", pipe->sd, why);
  else std::fprintf(stderr, "%d: %s\n", pipe->sd, why);
  end_pipe(pipe);
  return OOP_CONTINUE;
}

void *on_tcp_pipe_start_time(oop_source *, timeval, void *user) {
  tcp_pipe_start(static_cast<dovex_pipe *>(user)->sd);
  return OOP_CONTINUE;
}

// The handlers are registered once for each pipe, so a signal makes every client pipe report and
// stop itself.
void *on_signal_common(int sd, const char *name) {
  dovex_pipe *pipe = pipe_of(sd);
  if (pipe == nullptr) return OOP_CONTINUE;
  std::fprintf(stderr, "%d: %s %s: interrupted by user\n", sd, "client", name);
  report_broken_pipe_stat(stdout, pipe);
  tcp_pipe_stop(sd);
  ::close(sd);
  return OOP_CONTINUE;
}

void *on_sigint(oop_source *, int, void *user) { return on_signal_common(static_cast<dovex_pipe *>(user)->sd, "on_sigint"); }
void *on_sigterm(oop_source *, int, void *user) {
  return on_signal_common(static_cast<dovex_pipe *>(user)->sd, "on_sigterm");
}

// Mirrors the choice made in tcp_pipe_start. A limited writer waits either for the socket or for
// its timer, so both are cancelled; liboop ignores a cancel that matches nothing.
void cancel_writer(dovex_pipe *pipe) {
  dovex_session &s = pipe->session;
  if (s.must_send) {
    src()->cancel_fd(src(), pipe->sd, OOP_WRITE);
    if (dovex_session_rate_limited(&s)) src()->cancel_time(src(), s.tv_send_rate, on_tcp_rate_delay, pipe);
  } else if (s.keepalive_must_send) {
    src()->cancel_fd(src(), pipe->sd, OOP_WRITE);
    src()->cancel_time(src(), s.tv_keepalive_send_next, on_tcp_keepalive_time, pipe);
  }
}

}  // namespace

// Grows the shared buffer when tcp_write_size asks for more and never shrinks it. Growing may move
// the memory, so callers fetch the pointer anew in each callback.
unsigned char *dovex_tcp_write_buffer() {
  if (write_buffer.size() < static_cast<size_t>(dovex_global.tcp_write_size))
    write_buffer.assign(static_cast<size_t>(dovex_global.tcp_write_size), 0);
  return write_buffer.data();
}

unsigned char *dovex_tcp_read_buffer() {
  if (read_buffer.size() < static_cast<size_t>(dovex_global.tcp_read_size))
    read_buffer.assign(static_cast<size_t>(dovex_global.tcp_read_size), 0);
  return read_buffer.data();
}

// sd must already be in the set, as the lookup result is used unchecked here and in the functions
// below.
void schedule_tcp_pipe_start(int sd) {
  dovex_pipe *pipe = dovex_pipe_set_get(&dovex_pipe_set, sd);
  timeval at = dovex_now();
  at.tv_sec += pipe->session.pause_duration;
  // The start time is kept in tv_start until the pipe starts.
  pipe->session.tv_start = at;
  src()->on_time(src(), at, on_tcp_pipe_start_time, pipe);
}

void tcp_pipe_start(int sd) {
  dovex_pipe *pipe = dovex_pipe_set_get(&dovex_pipe_set, sd);
  dovex_session &s = pipe->session;
  src()->on_fd(src(), sd, OOP_READ, on_tcp_read, pipe);
  // Payload takes precedence over keepalives: both writers use OOP_WRITE on the same descriptor,
  // so only one may be registered.
  if (s.must_send) {
    if (dovex_session_rate_limited(&s)) {
      // A time of zero is already past, so the timer fires on the next turn and on_tcp_rate_delay
      // fills the budgets before the first write.
      s.tv_send_rate = zero_time;
      src()->on_time(src(), s.tv_send_rate, on_tcp_rate_delay, pipe);
    } else {
      src()->on_fd(src(), sd, OOP_WRITE, on_tcp_write, pipe);
    }
  } else if (s.keepalive_must_send) {
    s.tv_keepalive_send_next = zero_time;
    src()->on_time(src(), s.tv_keepalive_send_next, on_tcp_keepalive_time, pipe);
  }
  // From here tv_start holds the real start and no longer the planned one, so the pause is not
  // counted in the test duration.
  s.tv_start = dovex_now();
  s.tv_duration = s.tv_start;
  s.tv_duration.tv_sec += s.test_duration;
  src()->on_time(src(), s.tv_duration, on_tcp_duration, pipe);
  dovex_socket_dump_options(dovex_global.verbose_stderr, stderr, sd);
  schedule_stat_interval(pipe);
  if (s.keepalive_require) dovex_pipe_schedule_keepalive_timer(pipe, on_tcp_keepalive_require);
  if (client_side()) {
    src()->on_signal(src(), SIGINT, on_sigint, pipe);
    src()->on_signal(src(), SIGTERM, on_sigterm, pipe);
  }
}

// Leaves the socket open: the callers here close sd themselves afterwards, while tcp_pipe_kill
// closes it on its own. sd is passed by value, so it is still usable once the pipe is freed.
void tcp_pipe_stop(int sd) {
  dovex_pipe *pipe = dovex_pipe_set_get(&dovex_pipe_set, sd);
  dovex_session &s = pipe->session;
  src()->cancel_signal(src(), SIGINT, on_sigint, pipe);
  src()->cancel_signal(src(), SIGTERM, on_sigterm, pipe);
  src()->cancel_fd(src(), sd, OOP_READ);
  cancel_writer(pipe);
  src()->cancel_time(src(), s.tv_duration, on_tcp_duration, pipe);
  src()->cancel_time(src(), s.tv_interval, on_tcp_interval, pipe);
  if (s.keepalive_require) src()->cancel_time(src(), s.tv_keepalive_require, on_tcp_keepalive_require, pipe);
  // A pipe stopped during its pause has only its start timer.
  src()->cancel_time(src(), s.tv_start, on_tcp_pipe_start_time, pipe);
  dovex_pipe_set_del(&dovex_pipe_set, sd);
  dovex_socket_dump_options(dovex_global.verbose_stderr, stderr, sd);
}

// The send-rate and keepalive-send timers are not touched, as they belong to the writer and are
// cancelled by tcp_pipe_cancel_io. on_tcp_duration relies on this to end reports and watchdog
// while traffic goes on.
void tcp_pipe_cancel_timers(int sd) {
  dovex_pipe *pipe = dovex_pipe_set_get(&dovex_pipe_set, sd);
  dovex_session &s = pipe->session;
  src()->cancel_time(src(), s.tv_duration, on_tcp_duration, pipe);
  src()->cancel_time(src(), s.tv_interval, on_tcp_interval, pipe);
  if (s.keepalive_require) src()->cancel_time(src(), s.tv_keepalive_require, on_tcp_keepalive_require, pipe);
  src()->cancel_time(src(), s.tv_start, on_tcp_pipe_start_time, pipe);
}

void tcp_pipe_cancel_io(int sd) {
  dovex_pipe *pipe = dovex_pipe_set_get(&dovex_pipe_set, sd);
  src()->cancel_fd(src(), sd, OOP_READ);
  cancel_writer(pipe);
}

void tcp_pipe_kill(int sd) {
  // Both cancels come before the close: select fails on a closed descriptor, and a new connection
  // could be given the same number while the old callbacks were still registered. Both also look
  // the pipe up, so it is removed from the set last.
  tcp_pipe_cancel_timers(sd);
  tcp_pipe_cancel_io(sd);
  dovex_socket_dump_options(dovex_global.verbose_stderr, stderr, sd);
  if (::close(sd) != 0) std::fprintf(stderr, "%d: close failed\n", sd);
  dovex_pipe_set_del(&dovex_pipe_set, sd);
}
