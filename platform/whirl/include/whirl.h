// libwhirl: the platform's single-threaded event loop.
//
// A loop watches file descriptors (poll(2) event bits), runs one-shot timers
// and delivers signals. The loop object is a record of operations that
// callers invoke directly through its members:
//
//   struct evloop *loop = evloop_create(user);
//   loop->add_fd(loop, fd, EVLOOP_READ, on_readable, arg);
//   loop->add_timeout(loop, 2000, on_timer, arg);
//   loop->run(loop);          // returns once stop has been called
//   evloop_destroy(loop);
//
// The user value given to evloop_create is handed back to every fd and timer
// callback (and to signal callbacks).
//
// What callers may rely on:
// - a callback may delete the registration of its own fd (or any other) and
//   close that fd; a deleted registration is never called again, even when
//   its fd already had events in the current round;
// - a timer callback may arm itself again (timers are one-shot and removed
//   before their callback runs);
// - signal callbacks run from the loop like every other callback, never in
//   signal context;
// - a registered fd with events 0 is not watched at all (not even for
//   hang-ups) until set_events gives it events again.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Events to watch and returned events are poll(2) bits.
#define EVLOOP_READ 3   /* POLLIN | POLLPRI */
#define EVLOOP_WRITE 4  /* POLLOUT */
#define EVLOOP_NONE 0
// Returned events may also carry POLLERR (0x08), POLLHUP (0x10) and
// POLLNVAL (0x20).

struct evloop;
struct evloop_state;

typedef void (*evloop_fd_cb)(struct evloop *loop, int fd, int revents, void *user, void *arg);
typedef void (*evloop_timer_cb)(struct evloop *loop, void *user, void *arg);
typedef void (*evloop_signal_cb)(struct evloop *loop, int signo, void *user, void *arg);

struct evloop {
  // The user value given to evloop_create.
  void *(*user)(struct evloop *loop);
  // 1 when fd is registered, 0 otherwise.
  int (*watching)(struct evloop *loop, int fd);

  // Dispatches callbacks until stop is called, then returns 0; -1 when
  // waiting itself fails (errno set).
  int (*run)(struct evloop *loop);
  // Makes run return once the callback now running has returned.
  void (*stop)(struct evloop *loop);
  // Registers fd with the events to watch: 0, or -1 (errno EEXIST when fd is
  // already registered, EBADF for a negative fd).
  int (*add_fd)(struct evloop *loop, int fd, int events, evloop_fd_cb cb, void *arg);
  // Removes fd's registration: 0 when it was registered, -1 otherwise.
  int (*del_fd)(struct evloop *loop, int fd);
  // Changes the events watched on a registered fd: 0, or -1 when fd is not
  // registered.
  int (*set_events)(struct evloop *loop, int fd, int events);
  // Arms a one-shot timer that calls cb(loop, user, arg) after ms
  // milliseconds: 0 when armed, -1 without memory.
  int (*add_timeout)(struct evloop *loop, unsigned int ms, evloop_timer_cb cb, void *arg);
  // Disarms every timer armed with this callback and argument: 0 when one
  // was armed, -1 otherwise.
  int (*del_timeout)(struct evloop *loop, evloop_timer_cb cb, void *arg);
  // Stops delivering signo and restores its previous disposition: 0 when it
  // was registered, -1 otherwise.
  int (*del_signal)(struct evloop *loop, int signo);
  // Delivers signo to cb(loop, signo, user, arg) from the loop: 0, or -1
  // (a signal number the system cannot catch, or no memory). A second
  // registration of the same signal replaces the first.
  int (*add_signal)(struct evloop *loop, int signo, evloop_signal_cb cb, void *arg);

  // The loop's own state; callers never touch it.
  struct evloop_state *state;
};

// A new loop, or null when it cannot be made.
struct evloop *evloop_create(void *user);
// Frees a loop after run has returned: registrations are dropped (their fds
// stay open) and the dispositions of its signals are restored.
void evloop_destroy(struct evloop *loop);

#ifdef __cplusplus
}
#endif
