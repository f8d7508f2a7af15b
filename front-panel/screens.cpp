// The lock, antenna alignment and the reboot and reset confirmations.
#include "screens.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "children.h"
#include "helm_readers.h"
#include "jotter.h"
#include "platform/paths.h"
#include "radio_link.h"
#include "text.h"

namespace {

void print_at(display_context *context, int y, const std::string &text) {
  queue_print(context->queue, 0, y, 2, text.c_str());
}

// The cast is unchecked: T must be the type this item's own event or enter call allocated. Null
// when there is no state yet.
template <typename T>
T *screen_state(menu_item *item) {
  return static_cast<T *>(item->state);
}

// Allocates on first use and afterwards returns the same block. The zero fill matters: a new
// confirmation is untriggered and a new PIN entry is an empty string.
template <typename T>
T *create_state(menu_item *item) {
  if (item->state == nullptr) {
    item->state = std::calloc(1, sizeof(T));
    if (item->state == nullptr) die("Malloc failed\n");
  }
  return static_cast<T *>(item->state);
}

int seconds_since_s(const display_context *context) { return display_now() - context->buttons[BUTTON_S].time; }
bool s_pressed(const display_context *context) { return context->buttons[BUTTON_S].pressed != 0; }

// A state change of the lock: long beep and a clear, then the redraw.
int lock_to(display_context *context, lock_screen *lock, int state) {
  lock->state = state;
  queue_long_beep(context->queue);
  queue_clear(context->queue);
  return 1;
}

// Steps a digit with wrap-around: 9 up gives 0, and 0 down gives (0 - 1 + 10) % 10 = 9. Adding 10
// keeps the remainder from going negative. An empty place starts at 0 going up and at 9 going
// down.
char next_digit(char c, int step) {
  if (c == '\0') return step > 0 ? '0' : '9';
  int d = (c - '0' + step + 10) % 10;
  return static_cast<char>('0' + d);
}

}  // namespace

// ---------------------------------------------------------------- lock

int screen_lock_event(int event, display_context *context) {
  // Acknowledgements must be dropped here: while S is held, an event other than a tick falls
  // through to locking, so one would break off the hold.
  if (event == EV_ACK) return 0;
  menu_item *item = context->current;
  // The first event only creates the state and locks; whatever it was, it is not handled further.
  if (item->state == nullptr) {
    auto *fresh = create_state<lock_screen>(item);
    return lock_to(context, fresh, LOCK_LOCKED);
  }
  auto *lock = screen_state<lock_screen>(item);
  // Catches a hold whose release event was not seen: S must still be down at each event.
  if (lock->state == LOCK_HOLDING && !s_pressed(context)) return lock_to(context, lock, LOCK_LOCKED);
  switch (lock->state) {
    case LOCK_LOCKED:
      return event == EV_PRESS_S ? lock_to(context, lock, LOCK_HOLDING) : 0;
    case LOCK_UNLOCKED:
      // Only in this state do events reach menu_navigate, so the other states keep the user from
      // moving through the menu.
      if (event == EV_PRESS_S) return lock_to(context, lock, LOCK_LOCKED);
      if (event == EV_TICK) return 0;
      return menu_navigate(event, context);
    case LOCK_HOLDING:
      if (event == EV_RELEASE_S) return lock_to(context, lock, LOCK_LOCKED);
      if (event == EV_TICK) {
        // Whole seconds, so this needs at least 4: with a button time of 100, a tick at 103 still
        // counts down and one at 104 moves on.
        if (s_pressed(context) && seconds_since_s(context) > 3) return lock_to(context, lock, LOCK_RELEASE);
        return 1;  // the count-down
      }
      return lock_to(context, lock, LOCK_LOCKED);
    case LOCK_RELEASE:
      if (event == EV_PRESS_S) return lock_to(context, lock, LOCK_HOLDING);
      // S has been let go: with a button time under 4 seconds old this leads to PIN entry if a PIN
      // was set, else straight to unlocked. Later than that it locks again.
      if (!s_pressed(context)) {
        if (seconds_since_s(context) < 4) return lock_to(context, lock, g_pin_set ? LOCK_PIN : LOCK_UNLOCKED);
        return lock_to(context, lock, LOCK_LOCKED);
      }
      // Holding on for too long also locks: with a button time of 100, that happens from 107.
      if (seconds_since_s(context) > 6) return lock_to(context, lock, LOCK_LOCKED);
      return 1;
    case LOCK_PIN: {
      // The length of the entry doubles as the cursor: up and down change its last digit, M moves
      // on. M, up, up, M gives "0", "1", "2", "20".
      size_t n = std::strlen(lock->entry);
      switch (event) {
        case EV_PRESS_S:
          lock->entry[0] = '\0';
          return lock_to(context, lock, LOCK_LOCKED);
        case EV_PRESS_M:
          queue_long_beep(context->queue);
          // At n = 3 the terminator lands in entry[4], the last byte of the array, so a fifth
          // digit must never be appended.
          if (n < 4) {
            lock->entry[n] = '0';
            lock->entry[n + 1] = '\0';
            return 1;
          }
          // M on a full entry checks it. The entry is cleared either way, so the next attempt
          // starts blank, and a wrong PIN means holding S all over again.
          lock->state = std::strncmp(lock->entry, g_pin, 4) == 0 ? LOCK_UNLOCKED : LOCK_LOCKED;
          queue_clear(context->queue);
          lock->entry[0] = '\0';
          return 1;
        case EV_PRESS_UP:
        case EV_PRESS_DOWN: {
          // On an empty entry the first digit is created in place 0, which overwrites the
          // terminator; hence the new one written below.
          size_t place = n == 0 ? 0 : n - 1;
          lock->entry[place] = next_digit(lock->entry[place], event == EV_PRESS_UP ? 1 : -1);
          if (n == 0) lock->entry[1] = '\0';
          queue_short_beep(context->queue);
          return 1;
        }
        default:
          return 0;
      }
    }
    // An unknown state value ends up locked.
    default:
      return lock_to(context, lock, LOCK_LOCKED);
  }
}

// Draws over what is there without clearing, relying on the event side to clear at each state
// change. Before the first event there is no state and nothing is drawn.
void screen_lock_display(display_context *context) {
  auto *lock = screen_state<lock_screen>(context->current);
  if (lock == nullptr) return;
  switch (lock->state) {
    case LOCK_LOCKED:
      print_at(context, 0, tr("Locked ..."));
      print_at(context, 2, tr("Press and hold S"));
      print_at(context, 4, tr("to unlock"));
      break;
    case LOCK_UNLOCKED:
      print_at(context, 0, tr("Unlocked ..."));
      print_at(context, 2, tr("Press S to lock"));
      break;
    case LOCK_HOLDING:
      print_at(context, 0, tr("Locked ..."));
      // With a button time of 100, the display at 101 says 2 seconds. It reaches 0 at 103, one
      // second before the state changes.
      print_at(context, 2, tformat("Hold S for %ld seconds  ", static_cast<long>(context->buttons[BUTTON_S].time) + 3 - display_now()));
      print_at(context, 4, tr("to unlock"));
      break;
    case LOCK_RELEASE:
      print_at(context, 0, tr("Locked ..."));
      print_at(context, 2, tr("Release S to unlock"));
      break;
    case LOCK_PIN: {
      char places[4];
      size_t n = std::strlen(lock->entry);
      // Places not yet entered show as dashes: "20" appears as 2 0 - -.
      for (size_t i = 0; i < 4; ++i) places[i] = i < n ? lock->entry[i] : '-';
      print_at(context, 0, tr("Enter PIN code !"));
      std::string pin = tr("PIN");
      print_at(context, 2, tformat("%s: %c %c %c %c", pin.c_str(), places[0], places[1], places[2], places[3]));
      print_at(context, 4, tr("^v: change digits"));
      // The blanks after the shorter text cover the end of the longer one, as adding the fourth
      // digit does not clear the panel.
      print_at(context, 6, tr(std::strlen(lock->entry) == 4 ? "M: finish / S: Lock        " : "M: next digit / S: Lock"));
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------- alignment

std::string alignment_bar(int bar, int peak) {
  // Bar 3 with peak 5 gives "(|||..)" and blanks. Bar 40 makes 42 characters, so the final cut
  // drops the closing bracket. The bar must not be negative, since the cast would make it a huge
  // count.
  std::string text = "(";
  text.append(static_cast<size_t>(bar), '|');
  if (peak > bar) text.append(static_cast<size_t>(peak - bar), '.');
  text.push_back(')');
  text.resize(41, ' ');
  return text;
}

void screen_alignment_display(display_context *context) {
  remote_link_stats stats;
  if (read_remote_link_stats(&stats) != 0) log_message(2, "Unable to get vx remote stats\n");
  queue_beep_pulse(context->queue, stats.local.rssi);
  // One mark per two RSSI units, at most 40: 50 gives 25 marks, 90 gives 40.
  int local_bar = stats.local.rssi / 2 > 40 ? 40 : stats.local.rssi / 2;
  int remote_bar = stats.remote.rssi / 2 > 40 ? 40 : stats.remote.rssi / 2;
  auto *peaks = screen_state<alignment_screen>(context->current);
  // Without state each peak equals the current bar, so no dots are drawn.
  alignment_screen none{};
  if (peaks == nullptr) peaks = &none;
  if (local_bar > peaks->local_peak) peaks->local_peak = local_bar;
  if (remote_bar > peaks->remote_peak) peaks->remote_peak = remote_bar;

  std::string dbm = tr("dBm");
  auto side_line = [&](const char *name, const link_side &side) {
    std::string label = tr(name);
    // An RSSI of 40 with noise of -95 prints as 40 (-55 / -95, the middle figure being their sum.
    // The trailing blanks wipe leftovers of a longer line, as this page does not clear the panel.
    return tformat("%s: %d (%d / %d ", label.c_str(), side.rssi, side.rssi + side.noise, side.noise) +
           tformat("%s)                  ", dbm.c_str());
  };
  std::string local = tr("L");
  std::string remote = tr("R");
  print_at(context, 0, side_line("L", stats.local));
  print_at(context, 2, tformat("%s:%s     ", local.c_str(), alignment_bar(local_bar, peaks->local_peak).c_str()));
  print_at(context, 4, side_line("R", stats.remote));
  print_at(context, 6, tformat("%s:%s", remote.c_str(), alignment_bar(remote_bar, peaks->remote_peak).c_str()));
}

// Entering resets both peaks, which otherwise only rise while the page is current.
void screen_alignment_enter_leave(menu_item *item, int how) {
  if (how == MENU_ENTER) {
    std::free(item->state);
    item->state = std::calloc(1, sizeof(alignment_screen));
    if (item->state == nullptr) die("Malloc failed");
  } else if (how == MENU_LEAVE) {
    std::free(item->state);
    item->state = nullptr;
  }
}

// ---------------------------------------------------------------- confirmations

std::string device_command(const char *fixed) {
  std::string path = platform::path(fixed);
  std::string quoted = "'";
  for (char c : path) {
    // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote and
    // reopens them: a'b becomes 'a'\''b'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

// Forking keeps the poll loop running while the command sleeps and works. True means only that the
// process was started, not that the command succeeded.
bool run_in_background(const std::string &command) {
  pid_t pid = ::fork();
  if (pid < 0) {
    log_message(1, "Fork failed (%s)\n", std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    // The signal mask is inherited across fork and exec, so it is emptied here lest the command
    // start with signals blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Only a failure of system() itself is reported; the command's exit status is ignored. The
    // child then leaves by _exit, which skips the exit handlers and stdio buffers copied from the
    // daemon.
    int rc = std::system(command.c_str());
    if (rc == -1) die("system() failed (%s)\n", std::strerror(errno));
    ::_exit(0);
  }
  child_watch(pid);
  return true;
}

namespace {

// Runs the command once, on a tick that finds S held for at least 4 seconds. Until then other
// events navigate the menu; once triggered, every event is swallowed, so the user can no longer
// leave the screen by a button.
int confirm_event(int event, display_context *context, const std::string &command) {
  auto *confirm = create_state<confirm_screen>(context->current);
  if (confirm->triggered || event == EV_TICK) {
    if (!confirm->triggered && event == EV_TICK && s_pressed(context) && seconds_since_s(context) > 3) {
      queue_long_beep(context->queue);
      // A command that could not be started leaves the screen untriggered.
      if (run_in_background(command)) confirm->triggered = 1;
      return 1;
    }
    return 0;
  }
  return menu_navigate(event, context);
}

// After triggering, the panel is left as it stands, so nothing here draws over it while the
// command runs.
void confirm_display(display_context *context, const char *title) {
  auto *confirm = screen_state<confirm_screen>(context->current);
  if (confirm != nullptr && confirm->triggered) return;
  queue_clear(context->queue);
  print_at(context, 0, tr(title));
  print_at(context, 2, tr("Press and hold S"));
}

}  // namespace

// The steps are joined by &&: the reboot program runs only if the lumend call succeeded, and 2
// seconds after it.
int screen_reboot_event(int event, display_context *context) {
  return confirm_event(event, context,
                       device_command("/sbin/lumend") + " -c reboot && sleep 2 && " + device_command("/sbin/reboot"));
}

void screen_reboot_display(display_context *context) { confirm_display(context, "To reboot device"); }

// Same chain as the reboot, ending in factory_wipe: if the lumend call fails, nothing is wiped.
int screen_reset_event(int event, display_context *context) {
  return confirm_event(event, context,
                       device_command("/sbin/lumend") + " -c reset && sleep 2 && " + device_command("/sbin/factory_wipe"));
}

void screen_reset_display(display_context *context) { confirm_display(context, "Reset to defaults"); }
