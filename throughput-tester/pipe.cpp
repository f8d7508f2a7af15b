// The TCP pipe record and the pipe set, where pipes are found by socket
// descriptor.
#include <cstdio>
#include <cstdlib>

#include "dovex.h"

dovex_array dovex_pipe_set{nullptr, 0};

void dovex_pipe_set_init(dovex_array *set) { dovex_array_init(set); }

dovex_pipe *dovex_pipe_set_get(dovex_array *set, int sd) {
  return static_cast<dovex_pipe *>(dovex_array_get(set, sd));
}

void dovex_pipe_set_add(dovex_array *set, int sd, const dovex_sockaddr *remote, socklen_t remote_len,
                        const dovex_greet_options *opt) {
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
  dovex_pipe *pipe = dovex_pipe_set_get(set, sd);
  dovex_array_del(set, sd);
  std::free(pipe);
}

void dovex_pipe_schedule_keepalive_timer(dovex_pipe *pipe, oop_call_time *callback) {
  dovex_session &s = pipe->session;
  s.tv_keepalive_require = dovex_now();
  dovex_timer_usec_add(&s.tv_keepalive_require, s.keepalive_timeout);
  dovex_global.oop_src->on_time(dovex_global.oop_src, s.tv_keepalive_require, callback, pipe);
}
