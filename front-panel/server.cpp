// The display daemon: one poll loop over the serial line, the control socket
// and its client, feeding the display states and the menu tree.
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "children.h"
#include "control.h"
#include "display.h"
#include "helm_readers.h"
#include "jotter.h"
#include "menu.h"
#include "platform/paths.h"

namespace {

constexpr const char *kPidFile = "/var/run/lumend.pid";
constexpr const char *kSocket = "/var/run/lumend.sock";
// While the serial line is down it is looked for again this often.
constexpr int kReopenMs = 1000;

volatile sig_atomic_t g_signalled = 0;

void on_stop_signal(int) {
  g_signalled = 1;
  g_exit_flag = 1;
}

// The serial line: closed and looked for again while the controller is gone.
struct serial_line {
  std::string device;
  speed_t speed;
  int fd = -1;
  termios saved{};
  bool saved_valid = false;

  bool open_line() {
    fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    serial_setup(fd, &saved, speed);
    saved_valid = true;
    return true;
  }
  void close_line() {
    if (fd < 0) return;
    if (saved_valid) ::tcsetattr(fd, TCSANOW, &saved);
    ::close(fd);
    fd = -1;
  }
};

void handle_control(display_context *context, const uint8_t *data, size_t length) {
  control_request request;
  const char *reason = "";
  if (!parse_control_request(data, length, &request, &reason)) {
    log_message(2, "Control message of %zu bytes dropped: %s\n", length, reason);
    return;
  }
  if (request.has_pin) {
    g_pin_set = 1;
    std::memcpy(g_pin, request.pin, 5);
  }
  set_display_state(context, static_cast<display_state>(request.mode));
}

void handle_event(display_context *context, int event) {
  check_idle(context, event);
  if (event == EV_START) {
    queue_free_all(context->queue);
    context->ack = 1;
    queue_wake(context->queue);
    queue_clear(context->queue);
  }
  dispatch_event(context, event);
}

void on_timeout(display_context *context, input_ring *ring) {
  check_idle(context, EV_NONE);
  if (context->ack == 0) {
    log_message(4, "No ack after poll timeout\n");
    context->ack = 1;
  }
  int event = parse_reply(context, ring);
  if (event == EV_NONE) event = EV_TICK;
  dispatch_event(context, event);
}

}  // namespace

void run_server(const char *device, speed_t speed, const char *eth_name, const char *wireless_name) {
  if (::daemon(0, 0) != 0) die("Daemon failed (%s)\n", std::strerror(errno));
  set_facility(LOG_DAEMON);
  // From the start, so that a stop request during start-up still releases
  // the pid file and the socket.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a signal ends the call it interrupts
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto *queue = static_cast<list_node *>(std::malloc(sizeof(list_node)));
  if (queue == nullptr) die("malloc failed\n");
  list_init(queue);

  const std::string pid_path = platform::path(kPidFile);
  int pid_fd = ::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (pid_fd < 0) die("Can't open lock file (%s)\n", std::strerror(errno));
  if (::lockf(pid_fd, F_TLOCK, 0) != 0) die("Can't lock (%s)\n", std::strerror(errno));
  if (::ftruncate(pid_fd, 0) != 0) die("Can't open lock file (%s)\n", std::strerror(errno));
  dprintf(pid_fd, "%d\n", static_cast<int>(::getpid()));

  serial_line line{device, speed};
  if (!line.open_line()) die("can't open file '%s'\n", device);

  const std::string sock_path = platform::path(kSocket);
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) die("Error creating socket (%s)\n", std::strerror(errno));
  if (::unlink(sock_path.c_str()) != 0 && errno != ENOENT) die("Unlink error (%s)\n", std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock_path.size() >= sizeof addr.sun_path) die("Error binding socket (%s)\n", std::strerror(ENAMETOOLONG));
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // The socket sets the PIN and stops the daemon: its owner alone may use it.
  mode_t old_umask = ::umask(077);
  int bound = ::bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::umask(old_umask);
  if (bound != 0) die("Error binding socket (%s)\n", std::strerror(errno));
  ::chmod(sock_path.c_str(), 0600);
  if (::listen(listen_fd, 5) != 0) die("Error binding socket (%s)\n", std::strerror(errno));

  display_context context;
  display_context_init(&context, queue, eth_name, wireless_name);
  input_ring ring{};

  queue_wake(queue);
  while (cmd_send_next(line.fd, &context) != 0) {
  }
  set_display_state(&context, STATE_BOOTING);


  int client_fd = -1;
  bool line_lost_logged = false;
  while (!g_signalled) {
    children_reap();
    // Each turn begins by sending. Commands that need no acknowledgement wake
    // nothing up: send on until the queue is empty or an OK is awaited.
    while (cmd_send_next(line.fd, &context) != 0 && context.ack == 1) {
    }
    if (g_exit_flag && list_empty(queue) && context.ack == 1) break;
    pollfd fds[2];
    int nfds = 0;
    int serial_slot = -1, listen_slot = -1, client_slot = -1;
    if (line.fd >= 0) {
      serial_slot = nfds;
      fds[nfds++] = {line.fd, POLLIN, 0};
    }
    // One client at a time: further connections wait in the backlog, and the
    // listening socket is not watched meanwhile (it would stay readable).
    if (client_fd < 0) {
      listen_slot = nfds;
      fds[nfds++] = {listen_fd, POLLIN, 0};
    } else {
      client_slot = nfds;
      fds[nfds++] = {client_fd, POLLIN, 0};
    }
    int timeout = context.current->timeout;
    if (line.fd < 0 && timeout > kReopenMs) timeout = kReopenMs;
    int ready = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (ready < 0) {
      if (errno == EINTR && !g_signalled) continue;
      break;
    }
    if (ready == 0) {
      if (line.fd < 0 && line.open_line()) {
        log_message(2, "Serial line %s is back\n", device);
        line_lost_logged = false;
        ring = input_ring{};
        context.ack = 1;
        queue_wake(queue);
        queue_clear(queue);
        if (context.state == STATE_READY && context.current->on_display != nullptr) {
          context.current->on_display(&context);
        }
      }
      on_timeout(&context, &ring);
    } else {
      if (listen_slot >= 0 && (fds[listen_slot].revents & POLLIN) != 0) {
        client_fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      }
      if (client_slot >= 0 && fds[client_slot].revents != 0) {
        short rev = fds[client_slot].revents;
        bool close_it = (rev & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        if ((rev & POLLIN) != 0) {
          uint8_t buffer[128];
          ssize_t n = ::read(client_fd, buffer, sizeof buffer);
          if (n > 0) {
            handle_control(&context, buffer, static_cast<size_t>(n));
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            close_it = true;
          }
        }
        if (close_it) {
          ::close(client_fd);
          client_fd = -1;
        }
      }
      if (serial_slot >= 0 && fds[serial_slot].revents != 0) {
        short rev = fds[serial_slot].revents;
        bool lost = (rev & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (rev & POLLIN) == 0;
        if ((rev & POLLIN) != 0) {
          uint8_t buffer[kSerialRead];
          ssize_t n = ::read(line.fd, buffer, sizeof buffer);
          if (n > 0) {
            ring_put(&ring, buffer, static_cast<int>(n));
            drain_replies(&context, &ring, [&](display_event event) { handle_event(&context, event); });
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            lost = true;
          }
        }
        if (lost) {
          // A hung-up line stays readable forever: stop watching it and
          // look for the controller again at each poll timeout.
          if (!line_lost_logged) log_message(1, "Serial line %s hung up\n", device);
          line_lost_logged = true;
          line.close_line();
          context.ack = 1;
        }
      }
    }
  }

  line.close_line();
  ::close(pid_fd);
  ::close(listen_fd);
  if (client_fd >= 0) ::close(client_fd);
  if (::unlink(pid_path.c_str()) != 0 && errno != ENOENT) die("Can't remove pid file (%s)\n", std::strerror(errno));
  if (::unlink(sock_path.c_str()) != 0) die("Can't remove sock file (%s)\n", std::strerror(errno));
  queue_free_all(queue);
  std::free(queue);
}
