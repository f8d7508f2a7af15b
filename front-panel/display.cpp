// The display controller's serial protocol: replies in, commands out.
#include "display.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "helm_readers.h"
#include "jotter.h"
#include "platform/paths.h"

namespace {

// Talks to a display controller over a serial line with text commands and replies. Callers queue
// commands on a list that owns them; cmd_send_next writes the first one and clears ack when it
// expects an answer, which holds back the rest. Incoming bytes go through ring_put into the ring,
// parse_reply cuts one reply out of it, and an OK sets ack so that the next command can leave.
// Replies may also update the context's buttons, info text and readings. detect_display stands
// apart: it opens the device itself and reads the answer into its own buffer.
long real_clock() { return static_cast<long>(std::time(nullptr)); }

constexpr beep_arg kPulseTable[21] = {
    {50, 4000}, {512, 1024}, {128, 1024}, {128, 876}, {128, 624}, {128, 388}, {128, 312},
    {128, 248}, {128, 200},  {128, 148},  {128, 112}, {128, 84},  {128, 60},  {128, 48},
    {128, 36},  {128, 24},   {100, 20},   {88, 12},   {80, 12},   {56, 12},   {44, 12},
};

bool needs_ack(uint32_t type) {
  return !(type == CMD_UART_WAKE || type == CMD_UART_SLEEP || type == CMD_WAKE || type == CMD_SLEEP);
}

// n must be 1 to 4, which apply_reply checks before it stores the button and calls this.
display_event button_event(int n, int pressed) {
  static constexpr display_event kPress[4] = {EV_PRESS_M, EV_PRESS_S, EV_PRESS_UP, EV_PRESS_DOWN};
  static constexpr display_event kRelease[4] = {EV_RELEASE_M, EV_RELEASE_S, EV_RELEASE_UP,
                                                EV_RELEASE_DOWN};
  return pressed ? kPress[n - 1] : kRelease[n - 1];
}

display_event apply_reply(display_context *context, const std::string &reply) {
  // The reply still has its carriage return, because parse_reply cuts at the line feed.
  if (reply == "OK\r") {
    context->ack = 1;
    return EV_ACK;
  }
  if (reply == "START\r") return EV_START;
  int n = 0, p = 0, v = 0;
  if (std::sscanf(reply.c_str(), "BTN,%d,%d,%d", &n, &p, &v) == 3) {
    if (n < 1 || n > 4) return EV_NONE;
    context->buttons[n - 1] = {p, v, display_now()};
    return button_event(n, p);
  }
  if (reply.compare(0, 5, "INFO,") == 0) {
    std::snprintf(context->info, sizeof context->info, "%s", reply.c_str() + 5);
    return EV_NONE;
  }
  int value = 0;
  if (std::sscanf(reply.c_str(), "GTMP,%d", &value) == 1) {
    context->temperature = value;
  } else if (std::sscanf(reply.c_str(), "GADC,%d", &value) == 1) {
    context->adc = value;
  }
  return EV_NONE;
}

template <typename T>
T *new_arg() {
  return static_cast<T *>(std::calloc(1, sizeof(T)));
}

volatile sig_atomic_t g_probe_alarm = 0;
void on_probe_alarm(int) { g_probe_alarm = 1; }

}  // namespace

clock_fn display_clock = real_clock;

void serial_setup(int fd, termios *saved, speed_t speed) {
  if (::tcgetattr(fd, saved) != 0) die("Error geting termios %s\n", std::strerror(errno));
  termios t = *saved;
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  // Clearing the flags turns off line editing, echo and end-of-line changes, so bytes pass as they
  // are.
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) die("Error setting termios %s\n", std::strerror(errno));
}

void serial_restore(int fd, const termios *saved) {
  if (::tcsetattr(fd, TCSANOW, saved) != 0) die("Error setting termios %s\n", std::strerror(errno));
}

// write may take part of the data, so the loop goes on from where it stopped. The result is the
// full length or -1, not a partial count.
long write_all(int fd, const void *buffer, size_t length) {
  const char *p = static_cast<const char *>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, p + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(length);
}

// Adding kRingSize keeps the difference positive after a wrap: with read two before the end and
// write at 1, the result is 3.
int ring_pending(const input_ring *ring) {
  return (ring->write - ring->read + kRingSize) % kRingSize;
}

int ring_put(input_ring *ring, const uint8_t *bytes, int n) {
  if (n <= 0) return 0;
  // One slot stays unused, because read equal to write means an empty ring.
  int free_space = kRingSize - 1 - ring_pending(ring);
  if (n > free_space) {
    // What is pending has been drained down to one reply without its line
    // end; if it cannot be completed inside the ring it never will be.
    bool terminated = false;
    for (int i = ring->read; i != ring->write; i = (i + 1) % kRingSize) {
      if (ring->data[i] == '\n') terminated = true;
    }
    if (!terminated) {
      log_message(2, "Unterminated reply of %d bytes dropped\n", ring_pending(ring));
      ring->read = ring->write;
      free_space = kRingSize - 1;
    }
  }
  // Bytes that do not fit are left out, and the return value tells the caller how many went in.
  int stored = n < free_space ? n : free_space;
  for (int i = 0; i < stored; ++i) {
    ring->data[ring->write] = bytes[i];
    ring->write = (ring->write + 1) % kRingSize;
  }
  return stored;
}

// Takes at most one reply per call. EV_NONE does not mean an empty ring, since INFO, GTMP and GADC
// replies update the context and return it too.
display_event parse_reply(display_context *context, input_ring *ring) {
  if (ring->read == ring->write) return EV_NONE;
  std::string pending;
  for (int i = ring->read; i != ring->write; i = (i + 1) % kRingSize) pending.push_back(static_cast<char>(ring->data[i]));
  size_t hash = pending.find('#');
  if (hash == std::string::npos) {
    ring->read = ring->write;
    return EV_NONE;
  }
  // Drops what comes before the '#' but keeps an unfinished reply for the next call.
  ring->read = static_cast<int>((ring->read + hash) % kRingSize);
  size_t lf = pending.find('\n', hash);
  if (lf == std::string::npos) return EV_NONE;
  std::string reply = pending.substr(hash + 1, lf - hash - 1);
  // With xx#OK, CR and LF pending, hash is 2 and lf is 6: the reply is OK and CR, and read moves
  // by 2 and then by 4. It stops on the line feed, which the next call skips.
  ring->read = static_cast<int>((ring->read + (lf - hash)) % kRingSize);
  log_message(4, "<<< %s", reply.c_str());
  return apply_reply(context, reply);
}

// The queue takes over argument, which must come from malloc or calloc because it is released with
// free. With no queue it is freed at once, so callers need not check.
void cmd_enqueue(list_node *queue, uint32_t type, void *argument) {
  if (queue == nullptr) {
    std::free(argument);
    return;
  }
  auto *command = static_cast<display_command *>(std::calloc(1, sizeof(display_command)));
  if (command == nullptr) die("Unable to allocate memory for oled command\n");
  command->type = type;
  command->needs_ack = needs_ack(type);
  command->argument = argument;
  list_add_tail(&command->link, queue);
}

void queue_clear(list_node *queue) { cmd_enqueue(queue, CMD_CLR, nullptr); }

void queue_print(list_node *queue, int x, int y, int font, const char *text) {
  auto *arg = new_arg<print_arg>();
  if (arg == nullptr) die("Unable to allocate memory\n");
  arg->x = x;
  arg->y = y;
  arg->font = font;
  std::snprintf(arg->text, sizeof arg->text, "%s", text);
  cmd_enqueue(queue, CMD_PRN, arg);
}

void queue_wake(list_node *queue) {
  cmd_enqueue(queue, CMD_WAKE, nullptr);
  cmd_enqueue(queue, CMD_UART_WAKE, nullptr);
}

void queue_beep(list_node *queue, int a, int b) {
  auto *arg = new_arg<beep_arg>();
  if (arg == nullptr) die("Unable to allocate memory\n");
  *arg = {a, b};
  cmd_enqueue(queue, CMD_BEEP, arg);
}

void queue_short_beep(list_node *queue) { queue_beep(queue, 10, 30); }
void queue_long_beep(list_node *queue) { queue_beep(queue, 100, 30); }

// A value of 10 or less gives row 0, 30 gives (30 - 10) / 2 = 10, the pair 128 and 112, and from
// 50 up the last row is used.
beep_arg beep_pulse_row(int rssi) {
  int row = (rssi - 10) / 2;
  if (row < 0) row = 0;
  if (row > 20) row = 20;
  return kPulseTable[row];
}

void queue_beep_pulse(list_node *queue, int rssi) {
  auto *arg = new_arg<beep_arg>();
  if (arg == nullptr) return;
  *arg = beep_pulse_row(rssi);
  cmd_enqueue(queue, CMD_BEEP_PULSE, arg);
}

// The null argument makes cmd_format send $BEEP_PULSE,0,0.
void queue_pulse_off(list_node *queue) { cmd_enqueue(queue, CMD_BEEP_PULSE, nullptr); }

void queue_free_all(list_node *queue) {
  if (queue == nullptr) return;
  while (!list_empty(queue)) {
    list_node *first = queue->next;
    list_del(first);
    auto *command = list_entry(first, display_command, link);
    std::free(command->argument);
    std::free(command);
  }
}

int queue_length(const list_node *queue) {
  int n = 0;
  for (const list_node *p = queue->next; p != queue; p = p->next) ++n;
  return n;
}

int cmd_format(char *buffer, size_t size, const display_command *command) {
  // Both pointers view one argument; the command's type decides which is used.
  const auto *print = static_cast<const print_arg *>(command->argument);
  const auto *beep = static_cast<const beep_arg *>(command->argument);
  int n = 0;
  switch (command->type) {
    case CMD_CLR: n = std::snprintf(buffer, size, "$CLR\r\n"); break;
    case CMD_PRN:
      n = print ? std::snprintf(buffer, size, "$PRN,%d,%d,%d,%s\r\n", print->x, print->y, print->font, print->text)
                : std::snprintf(buffer, size, "$PRN,0,0,0,\r\n");
      break;
    case CMD_BEEP: n = std::snprintf(buffer, size, "$BEEP,%d,%d\r\n", beep ? beep->a : 0, beep ? beep->b : 0); break;
    case CMD_INFO: n = std::snprintf(buffer, size, "$INFO\r\n"); break;
    case CMD_GTMP: n = std::snprintf(buffer, size, "$GTMP\r\n"); break;
    case CMD_GADC: n = std::snprintf(buffer, size, "$GADC\r\n"); break;
    case CMD_UART_WAKE: n = std::snprintf(buffer, size, "$UART_WAKE\r\n"); break;
    case CMD_UART_SLEEP: n = std::snprintf(buffer, size, "$UART_SLEEP\r\n"); break;
    case CMD_BEEP_PULSE:
      n = beep ? std::snprintf(buffer, size, "$BEEP_PULSE,%d,%d\r\n", beep->a, beep->b)
               : std::snprintf(buffer, size, "$BEEP_PULSE,0,0\r\n");
      break;
    case CMD_WAKE: n = std::snprintf(buffer, size, "$WAKE\r\n"); break;
    case CMD_SLEEP: n = std::snprintf(buffer, size, "$SLEEP\r\n"); break;
    default: n = 0; if (size > 0) buffer[0] = '\0'; break;
  }
  if (n < 0) return 0;
  // snprintf returns the length it wanted, so a line cut to fit 128 bytes is counted as 127, the
  // characters really in the buffer.
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

// Sends at most one command. 1 means a command left the queue, even if writing it failed; 0 means
// the queue is missing or empty or an answer is awaited.
int cmd_send_next(int fd, display_context *context) {
  list_node *queue = context->queue;
  if (queue == nullptr || list_empty(queue) || context->ack == 0) return 0;
  auto *command = list_entry(queue->next, display_command, link);
  char line[128];
  int n = cmd_format(line, sizeof line, command);
  log_message(4, ">>> %s", line);
  long written = fd >= 0 ? write_all(fd, line, static_cast<size_t>(n)) : -1;
  // A command that was not fully written cannot be counted on for an OK, and waiting for one would
  // block the queue.
  bool wait_ack = command->needs_ack && written == n;
  list_del(&command->link);
  std::free(command->argument);
  std::free(command);
  if (wait_ack) {
    context->ack = 0;
  } else {
    context->ack = 1;
    // With no answer to pace them, these commands get a 10 ms gap.
    if (written == n) ::usleep(10000);
  }
  return 1;
}

int detect_display(const char *device, speed_t speed) {
  int fd = ::open(device, O_RDWR | O_NOCTTY);
  if (fd < 0) die("can't open file '%s'\n", device);
  termios saved;
  serial_setup(fd, &saved, speed);

  struct sigaction action {};
  action.sa_handler = on_probe_alarm;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART the alarm makes a blocked read return with EINTR, which is how the
  // one-second wait ends.
  action.sa_flags = 0;
  struct sigaction previous {};
  if (::sigaction(SIGALRM, &action, &previous) != 0) die("Error register signal, (%s)\n", std::strerror(errno));

  static const char kMarker[] = "#INFO,OLED";
  // The marker has 10 characters and sizeof counts 11, so 9 bytes are kept: the longest start of a
  // marker that is not yet whole.
  constexpr size_t kKeep = sizeof kMarker - 2;  // a marker cut at the buffer's end
  char buffer[512];
  size_t used = 0;
  bool answered = false;
  ::tcflush(fd, TCIOFLUSH);
  for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
    used = 0;
    g_probe_alarm = 0;
    if (write_all(fd, "$INFO\r\n", 7) < 0) break;
    ::alarm(1);
    while (!g_probe_alarm) {
      ssize_t n = ::read(fd, buffer + used, sizeof buffer - used);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A line that hung up answers nothing: wait out this attempt.
        while (!g_probe_alarm) ::usleep(10000);
        break;
      }
      used += static_cast<size_t>(n);
      // memmem is used because the buffer has no closing zero and may hold zero bytes.
      if (memmem(buffer, used, kMarker, sizeof kMarker - 1) != nullptr) {
        answered = true;
        break;
      }
      if (used == sizeof buffer) {
        std::memmove(buffer, buffer + used - kKeep, kKeep);
        used = kKeep;
      }
    }
  }
  ::alarm(0);
  ::sigaction(SIGALRM, &previous, nullptr);
  serial_restore(fd, &saved);
  ::close(fd);
  if (answered) {
    int marker = ::open(platform::path("/var/run/lumend_present").c_str(), O_RDWR | O_CREAT, 0640);
    if (marker < 0) die("Can't open present file (%s)\n", std::strerror(errno));
    ::close(marker);
  }
  return answered ? 1 : 0;
}
