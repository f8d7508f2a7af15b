// The link test screen: runs the outside tool pathprobe and shows its
// progress and results.
//
// The tool's output is read without blocking: one line per tick when one is
// there, and a tool that stays silent longer than kLinkTestLineSeconds is
// taken for a lost link. The tool runs in its own process group with the
// signal mask from before the test; a test that ends early or is left ends
// the group, and the child is reaped by its pid without blocking the loop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "children.h"
#include "helm_readers.h"
#include "jotter.h"
#include "platform/paths.h"
#include "radio_link.h"
#include "screens.h"
#include "text.h"

// Runs a throughput test as a state machine kept in the current menu item's state block. The event
// handler starts the tool, takes in its lines and moves from idle through starting, running and
// finished to the result; the display handler only reads the same block and queues text. A return
// of 1 from the event handler asks for a redraw, 0 leaves the screen alone. Signals stay blocked
// from start_tool on, so a started test has to pass restore_mask before the next start.
const int link_test_packet_sizes[4] = {64, 512, 1024, 2048};

namespace {

void print_at(display_context *context, int y, const std::string &text) {
  queue_print(context->queue, 0, y, 2, text.c_str());
}

link_test_screen *state_of(menu_item *item) {
  if (item->state == nullptr) {
    item->state = std::calloc(1, sizeof(link_test_screen));
    if (item->state == nullptr) die("Malloc failed");
  }
  return static_cast<link_test_screen *>(item->state);
}

// Does nothing unless start_tool has blocked the signals, so it can be called on any path and more
// than once.
void restore_mask(link_test_screen *lt) {
  if (!lt->blocked) return;
  if (::sigprocmask(SIG_SETMASK, &lt->saved, nullptr) != 0)
    die("sigprocmask(2) restore failed: %s\n", std::strerror(errno));
  lt->blocked = false;
}

// A second call returns at once. The negative pid signals the whole process group. The signal mask
// is not touched here, so callers that are done with the test also call restore_mask.
void end_tool(link_test_screen *lt) {
  if (!lt->running) return;
  ::close(lt->fd);
  ::kill(-lt->pid, SIGTERM);
  child_watch(lt->pid);
  children_reap();
  lt->running = false;
  lt->fd = -1;
  lt->pid = 0;
}

bool start_tool(link_test_screen *lt) {
  sigset_t all;
  sigfillset(&all);
  // The mask is saved once per run: starting again without restore_mask would save the full mask
  // over the earlier one.
  if (::sigprocmask(SIG_BLOCK, &all, &lt->saved) != 0) die("sigprocmask(2) block failed: %s\n", std::strerror(errno));
  lt->blocked = true;
  std::string tool = platform::path("/usr/bin/pathprobe");
  std::string size = std::to_string(link_test_packet_sizes[lt->size_index]);
  int p[2];
  // Both ends close on exec, so the tool keeps only its copy on descriptor 1, and the reader gets
  // end of file when that closes. A failure here or in fork leaves the signals blocked until
  // LT_NOT_STARTED is left.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  // A failed exec is not seen by start_tool: the child exits with 127, the pipe closes, and
  // next_line later reports ended, which sends LT_STARTING back to idle.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(p[1], 1);
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &lt->saved, nullptr);
    ::execl(tool.c_str(), "pathprobe", "-t", "10", "-s", size.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(p[1]);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  lt->fd = p[0];
  lt->pid = pid;
  lt->running = true;
  lt->partial_length = 0;
  lt->line_deadline = display_now() + kLinkTestLineSeconds;
  return true;
}

enum class line_result { line, none, ended };

// The tool's next line, when a whole one is there.
line_result next_line(link_test_screen *lt, std::string *line) {
  bool ended = false;
  while (lt->partial_length < sizeof lt->partial - 1) {
    ssize_t n = ::read(lt->fd, lt->partial + lt->partial_length, sizeof lt->partial - 1 - lt->partial_length);
    if (n > 0) {
      lt->partial_length += static_cast<size_t>(n);
      if (std::memchr(lt->partial, '\n', lt->partial_length) != nullptr) break;
      continue;
    }
    // End of file is only noted here: a whole line still in the buffer is handed out first, and
    // ended is reported once none is left.
    if (n == 0) ended = true;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  void *nl = std::memchr(lt->partial, '\n', lt->partial_length);
  // The length includes the newline. A full buffer without a newline is passed on as a line, since
  // nothing more could be read into it; a shorter piece waits for the rest.
  size_t length = nl != nullptr ? static_cast<size_t>(static_cast<char *>(nl) - lt->partial) + 1
                  : lt->partial_length == sizeof lt->partial - 1 ? lt->partial_length : 0;
  if (length == 0) return ended ? line_result::ended : line_result::none;
  line->assign(lt->partial, length);
  std::memmove(lt->partial, lt->partial + length, lt->partial_length - length);
  lt->partial_length -= length;
  // Only a returned line renews the deadline, so a tool that sends fragments without a newline can
  // still time out.
  lt->line_deadline = display_now() + kLinkTestLineSeconds;
  return line_result::line;
}

int to_state(link_test_screen *lt, int state) {
  lt->state = state;
  return 1;
}

int lost(link_test_screen *lt) {
  end_tool(lt);
  return to_state(lt, LT_LINK_LOST);
}

}  // namespace

int screen_link_test_event(int event, display_context *context) {
  // LT_STARTING and LT_FINISHED act on whatever event comes, so an acknowledgement has to be
  // turned away before the switch.
  if (event == EV_ACK) return 0;
  link_test_screen *lt = state_of(context->current);
  bool up = vx_link_up();
  switch (lt->state) {
    case LT_IDLE:
      if (event == EV_PRESS_S) {
        queue_long_beep(context->queue);
        if (!up) return to_state(lt, LT_LINK_LOST);
        lt->pps = 0;
        lt->throughput = 0;
        lt->progress = 0;
        // The progress screen is redrawn over itself without a clear, so the idle text is cleared
        // once here.
        queue_clear(context->queue);
        return to_state(lt, LT_STARTING);
      }
      if (event == EV_PRESS_M) {
        lt->size_index = (lt->size_index + 1) % 4;
        queue_short_beep(context->queue);
        return 1;
      }
      if (event == EV_TICK) return 0;
      // This may leave the item, and the leave hook frees lt, so lt must not be used afterwards.
      return menu_navigate(event, context);

    case LT_STARTING: {
      if (!lt->running && !start_tool(lt)) return to_state(lt, LT_NOT_STARTED);
      std::string line;
      line_result r = next_line(lt, &line);
      if (r == line_result::none && display_now() < lt->line_deadline) return 1;
      int sessions = 0, packets = 0, size = 0;
      // The three numbers only prove that this is the tool's heading. Another line, the end of
      // output or a passed deadline ends the tool and returns to idle.
      if (r == line_result::line &&
          std::sscanf(line.c_str(), "Sessions:%d, Packets per session:%d, Packet size:%d", &sessions, &packets,
                      &size) == 3) {
        lt->pps = 0;
        lt->throughput = 0;
        lt->progress = 0;
        return to_state(lt, LT_RUNNING);
      }
      end_tool(lt);
      restore_mask(lt);
      return to_state(lt, LT_IDLE);
    }

    case LT_RUNNING: {
      if (!up) return lost(lt);
      if (event != EV_TICK) return 0;
      std::string line;
      line_result r = next_line(lt, &line);
      if (r == line_result::none) return display_now() < lt->line_deadline ? 1 : lost(lt);
      int i = 0, n = 0, received = 0, sent = 0, pps = 0, throughput = 0;
      float loss = 0;
      // n is a divisor below and must be positive. Output that ends before the last report also
      // counts as a lost link.
      if (r != line_result::line ||
          std::sscanf(line.c_str(), "[%d/%d] Received:%d/%d, Lost:%f%%, PPS:%d, Throughput:%d kbps", &i, &n,
                      &received, &sent, &loss, &pps, &throughput) != 7 ||
          n <= 0 || i <= 0) {
        return lost(lt);
      }
      if (i == 1) {
        lt->pps = pps;
        lt->throughput = throughput;
      } else {
        // Each later report weighs 1/n against the running value: with n = 10, a value of 1000 and
        // a report of 1100 give (9 * 1000 + 1100) / 10 = 1010.
        lt->pps = ((n - 1) * lt->pps + pps) / n;
        lt->throughput = ((n - 1) * lt->throughput + throughput) / n;
      }
      lt->progress = i * 100 / n;
      if (i >= n) lt->state = LT_FINISHED;
      return 1;
    }

    case LT_FINISHED:
      end_tool(lt);
      restore_mask(lt);
      return to_state(lt, LT_RESULT);

    case LT_RESULT:
      if (event == EV_PRESS_S) {
        queue_short_beep(context->queue);
        return to_state(lt, LT_IDLE);
      }
      if (event == EV_TICK) return 0;
      return menu_navigate(event, context);

    // After lost or a failed start only the signal mask is left to restore; when idle found no
    // link, both calls do nothing.
    case LT_NOT_STARTED:
    case LT_LINK_LOST:
      if (event != EV_PRESS_S) return 0;
      end_tool(lt);
      restore_mask(lt);
      queue_short_beep(context->queue);
      return to_state(lt, LT_IDLE);

    default:
      return to_state(lt, LT_IDLE);
  }
}

void screen_link_test_display(display_context *context) {
  auto *lt = static_cast<link_test_screen *>(context->current->state);
  if (lt == nullptr) return;
  std::string packet_size = tr("Packet size");
  std::string size_line = tformat("%s: %d", packet_size.c_str(), link_test_packet_sizes[lt->size_index]);
  auto progress_lines = [&] {
    print_at(context, 0, size_line);
    std::string progress = tr("Progress");
    print_at(context, 2, tformat("%s:%4d%%", progress.c_str(), lt->progress));
    std::string mbps = tr("Mbps");
    std::string pps = tr("pps");
    print_at(context, 4, tformat("%3.1f %s, ", lt->throughput / 1024.0, mbps.c_str()) + tformat("%5d %s", lt->pps, pps.c_str()));
  };
  switch (lt->state) {
    case LT_IDLE:
      queue_clear(context->queue);
      print_at(context, 0, tr("Link test"));
      print_at(context, 2, size_line);
      print_at(context, 4, tr("M: change packet size"));
      print_at(context, 6, tr("S: start test"));
      break;
    case LT_STARTING:
    case LT_RUNNING:
    case LT_FINISHED:
      progress_lines();
      print_at(context, 6, tr("Wait until complete ..."));
      break;
    case LT_RESULT:
      queue_clear(context->queue);
      progress_lines();
      print_at(context, 6, tr("S: run again"));
      break;
    case LT_NOT_STARTED:
    case LT_LINK_LOST:
      queue_clear(context->queue);
      print_at(context, 0, tr("ERROR!"));
      print_at(context, 2, tr(lt->state == LT_NOT_STARTED ? "Unknown error" : "PTP connection is lost"));
      print_at(context, 6, tr("S: continue..."));
      break;
    default:
      break;
  }
}

void screen_link_test_enter_leave(menu_item *item, int how) {
  if (how == MENU_ENTER) {
    std::free(item->state);
    item->state = std::calloc(1, sizeof(link_test_screen));
    if (item->state == nullptr) die("Malloc failed");
  } else if (how == MENU_LEAVE) {
    // The tool and the mask must be dealt with before the block is freed, as it holds the pid, the
    // pipe and the saved mask.
    if (auto *lt = static_cast<link_test_screen *>(item->state)) {
      end_tool(lt);
      restore_mask(lt);
    }
    std::free(item->state);
    item->state = nullptr;
  }
}
