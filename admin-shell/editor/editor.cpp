// The line editor: raw mode, key table, drawing on a wrapping terminal,
// editing, completion and the read loop.
#include "drl.h"
#include "history.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------- key table

enum Action {
  k_bell = 0,
  k_insert = 1,
  k_more = 2,
  k_history_prev = 3,
  k_history_next = 4,
  k_left = 5,
  k_right = 6,
  k_home = 7,
  k_end_key = 8,
  k_delete = 9,
  k_page_up = 10,
  k_page_down = 11,
  k_complete = 12,
  k_accept = 13,
  k_intr = 14,
  k_quit = 15,
  k_erase = 16,
  k_kill = 17,
  k_eof = 18,
  k_start = 19,
  k_end = 20,
};

// The sequences one after another; the first five bytes are the terminal's
// INTR, QUIT, ERASE, KILL and EOF characters, copied in on every raw entry.
unsigned char g_key_bytes[] = {
    0x03, 0x1C, 0x7F, 0x15, 0x04,                 // rows 1-5
    0x08, 0x09, 0x0D, 0x0A, 0x01, 0x05,           // rows 6-11
    0x1B, '[', 'A', 0x1B, 'O', 'A',               // up
    0x1B, '[', 'B', 0x1B, 'O', 'B',               // down
    0x1B, '[', 'D', 0x1B, 'O', 'D',               // left
    0x1B, '[', 'C', 0x1B, 'O', 'C',               // right
    0x1B, '[', 'H', 0x1B, 'O', 'H',               // home
    0x1B, '[', 'F', 0x1B, 'O', 'F',               // end
    0x1B, '[', '3', '~', 0x1B, '[', '5', '~', 0x1B, '[', '6', '~',
};

// Rows carry lengths but no offsets: a row's bytes in g_key_bytes start at the sum of the lengths
// before it. Adding, removing or moving a row needs the same change in the byte string.
struct KeyRow {
  unsigned char length;
  unsigned char action;
};
constexpr KeyRow k_rows[26] = {
    {1, k_intr},         {1, k_quit},         {1, k_erase},        {1, k_kill},      {1, k_eof},
    {1, k_erase},        {1, k_complete},     {1, k_accept},       {1, k_accept},    {1, k_start},
    {1, k_end},          {3, k_history_prev}, {3, k_history_prev}, {3, k_history_next},
    {3, k_history_next}, {3, k_left},         {3, k_left},         {3, k_right},     {3, k_right},
    {3, k_home},         {3, k_home},         {3, k_end_key},      {3, k_end_key},   {4, k_delete},
    {4, k_page_up},      {4, k_page_down},
};
static_assert(sizeof g_key_bytes == 5 + 6 + 12 * 3 + 3 * 4, "one byte string for the 26 rows");

// Classifies the bytes gathered so far. With the default bytes, ESC and ESC [ are prefixes of
// longer rows and give k_more, ESC [ A gives k_history_prev, and ESC [ X matches nothing and gives
// k_bell.
int key_lookup(const unsigned char *seq, size_t n) {
  if (n >= 1 && std::isprint(seq[0])) return k_insert;
  size_t off = 0;
  bool longer = false;
  for (const KeyRow &row : k_rows) {
    if (row.length == n && std::memcmp(g_key_bytes + off, seq, n) == 0) return row.action;
    if (row.length > n && std::memcmp(g_key_bytes + off, seq, n) == 0) longer = true;
    off += row.length;
  }
  return longer ? k_more : k_bell;
}

// ---------------------------------------------------------------- edit state

struct EditState {
  char *line = nullptr;
  size_t capacity = 0;
  size_t length = 0;
  size_t cursor = 0;
  const char *prompt = "";
  size_t prompt_len = 0;
  int width = 80;
  long row = 0, column = 0;  // where the terminal cursor is believed to stand
  // Number of characters of the previous, longer line still on the screen past the new end; the
  // next print blanks them and resets this to 0.
  size_t stale = 0;
  char **matches = nullptr;
  size_t match_count = 0;
  bool completing = false;
};

EditState g;
drl_completion_hook g_hook = nullptr;
int g_fallback_width = 80;

// Raw mode and the window size.
bool g_saved_valid = false;
termios g_saved{};
struct sigaction g_previous_winch{};
volatile sig_atomic_t g_new_width = 0;
volatile sig_atomic_t g_redraw = 0;

int terminal_width() {
  winsize ws{};
  if (::ioctl(0, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return isatty(0) ? 80 : g_fallback_width;
  return ws.ws_col;
}

void on_winch(int) {
  // The read loop tests errno after a failed read, so the handler must leave it as it found it.
  int saved = errno;
  winsize ws{};
  int w = ::ioctl(0, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0 ? ws.ws_col : 80;
  if (w != g.width) {
    g_new_width = w;
    g_redraw = 1;
  }
  errno = saved;
}

void enter_raw() {
  struct sigaction sa{};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the read returns and the loop redraws
  ::sigaction(SIGWINCH, &sa, &g_previous_winch);
  // The settings are read from the terminal once and kept, so later lines start from the same
  // saved copy. When standard input is no terminal this fails, raw mode is skipped and the default
  // key bytes stay in force.
  if (!g_saved_valid) g_saved_valid = ::tcgetattr(0, &g_saved) == 0;
  g.width = terminal_width();
  if (!g_saved_valid) return;
  termios raw = g_saved;
  // Without ISIG and ICANON, control characters such as INTR and ERASE reach the key table as
  // plain bytes, without waiting for a whole line; without ECHO the drawing code alone decides
  // what appears.
  raw.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_key_bytes[0] = raw.c_cc[VINTR];
  g_key_bytes[1] = raw.c_cc[VQUIT];
  g_key_bytes[2] = raw.c_cc[VERASE];
  g_key_bytes[3] = raw.c_cc[VKILL];
  g_key_bytes[4] = raw.c_cc[VEOF];
  ::tcsetattr(0, TCSANOW, &raw);
}

void leave_raw() {
  std::fflush(stdout);
  ::sigaction(SIGWINCH, &g_previous_winch, nullptr);
  if (g_saved_valid) ::tcsetattr(0, TCSANOW, &g_saved);
}

// ---------------------------------------------------------------- drawing

void out(const char *s, size_t n) { std::fwrite(s, 1, n, stdout); }
void out(const char *s) { std::fputs(s, stdout); }
void bell() { std::fputc(0x07, stdout); }

// Maps a line position to rows below the prompt's first row, counting each byte as one column.
// With an 8-byte prompt and width 80, position 75 is cell 83: row 1, column 3.
long row_of(size_t pos) { return static_cast<long>((g.prompt_len + pos) / static_cast<size_t>(g.width)); }
long column_of(size_t pos) { return static_cast<long>((g.prompt_len + pos) % static_cast<size_t>(g.width)); }
void stand_at(size_t pos) {
  g.row = row_of(pos);
  g.column = column_of(pos);
}

void go_to_prompt() {
  if (g.row > 0) std::printf("\x1b[%ldA", g.row);
  out("\r");
  out(g.prompt, g.prompt_len);
  stand_at(0);
}

// Prints the line from the character that belongs at the believed cursor cell, so callers place
// the cursor at the first changed character beforehand. Row 1, column 3 at width 80 with an 8-byte
// prompt gives index 75; a cell inside the prompt gives a negative index and redraws the prompt
// too.
void print_from_terminal_position() {
  long index = g.row * g.width + g.column - static_cast<long>(g.prompt_len);
  if (index < 0) {
    go_to_prompt();
    index = 0;
  }
  size_t from = std::min(static_cast<size_t>(index), g.length);
  out(g.line + from, g.length - from);
  stand_at(g.length);
  // Many terminals hold the cursor at the right edge after the last column is filled. The blank
  // forces the wrap that stand_at assumed and the backspace returns to the new row's start; the
  // same pair wipes a single stale character.
  if (g.column == 0 || g.stale == 1) out(" \b");
  if (g.stale > 1) {
    for (size_t i = 0; i < g.stale; ++i) std::fputc(' ', stdout);
    stand_at(g.length + g.stale);
  }
  g.stale = 0;
}

void place_cursor() {
  long r = row_of(g.cursor), c = column_of(g.cursor);
  if (r > g.row) std::printf("\x1b[%ldB", r - g.row);
  if (r < g.row) std::printf("\x1b[%ldA", g.row - r);
  if (c > g.column) {
    std::printf("\x1b[%ldC", c - g.column);
  } else if (c < g.column) {
    long d = g.column - c;
    // ESC [ n D takes at least four bytes, so up to four backspaces are no longer than the
    // sequence.
    if (d <= 4) {
      for (long i = 0; i < d; ++i) std::fputc('\b', stdout);
    } else {
      std::printf("\x1b[%ldD", d);
    }
  }
  g.row = r;
  g.column = c;
}

void full_redraw() {
  go_to_prompt();
  print_from_terminal_position();
  out("\x1b[J");
  place_cursor();
  std::fflush(stdout);
}

// ---------------------------------------------------------------- editing

bool reserve(size_t size) { return drl_reserve(size) == 0; }

// Replaces [from, to) of the line with n bytes of text; the cursor ends
// after them. Every change first reserves its new length and the terminator.
bool replace_range(size_t from, size_t to, const char *text, size_t n) {
  size_t new_length = g.length - (to - from) + n;
  if (!reserve(new_length + 1)) return false;
  // The extra byte carries the terminator along. text must not point into g.line, since the
  // reservation may move the buffer and this shift may overwrite it.
  std::memmove(g.line + from + n, g.line + to, g.length - to + 1);
  std::memcpy(g.line + from, text, n);
  size_t old_length = g.length;
  g.length = new_length;
  // The cursor goes to the first changed character before printing, because the print starts at
  // the terminal's position. Replacing a 10-character line with a 4-character one leaves 6 stale
  // cells for it to blank.
  g.cursor = from;
  place_cursor();
  g.stale = old_length > new_length ? old_length - new_length : 0;
  print_from_terminal_position();
  g.cursor = from + n;
  place_cursor();
  return true;
}

bool insert(const char *bytes, size_t n) {
  if (!reserve(g.length + n + 1)) return false;
  std::memmove(g.line + g.cursor + n, g.line + g.cursor, g.length - g.cursor + 1);
  std::memcpy(g.line + g.cursor, bytes, n);
  g.length += n;
  g.cursor += n;
  print_from_terminal_position();
  place_cursor();
  return true;
}

void delete_under_cursor() {
  if (g.cursor >= g.length) {
    bell();
    return;
  }
  // The count takes in the terminator: in "abcd" with the cursor at 1, three bytes move: c, d and
  // the null.
  std::memmove(g.line + g.cursor, g.line + g.cursor + 1, g.length - g.cursor);
  --g.length;
  g.stale = 1;
  print_from_terminal_position();
  place_cursor();
}

void delete_before_cursor() {
  if (g.cursor == 0) {
    bell();
    return;
  }
  // Stepping left and moving the terminal cursor first lets delete_under_cursor redraw from the
  // right cell.
  --g.cursor;
  place_cursor();
  delete_under_cursor();
}

void move(int by) {
  if ((by < 0 && g.cursor == 0) || (by > 0 && g.cursor >= g.length)) {
    bell();
    return;
  }
  g.cursor = by < 0 ? g.cursor - 1 : g.cursor + 1;
  place_cursor();
}

void show_history(const char *text) {
  if (text == nullptr) {
    bell();
    return;
  }
  replace_range(0, g.length, text, std::strlen(text));
}

// ---------------------------------------------------------------- completion

void free_matches() {
  if (g.matches != nullptr) {
    for (size_t i = 0; i < g.match_count; ++i) std::free(g.matches[i]);
    std::free(g.matches);
  }
  g.matches = nullptr;
  g.match_count = 0;
}

// Lists the matches down the columns. Ten matches with a column width of 10 on a 40-column
// terminal give 4 columns and 3 rows, so the first row shows matches 0, 3, 6 and 9.
void list_matches() {
  size_t widest = 0;
  for (size_t i = 0; i < g.match_count; ++i) widest = std::max(widest, std::strlen(g.matches[i]));
  size_t column_width = widest + 2;
  size_t columns = std::max<size_t>(1, static_cast<size_t>(g.width) / column_width);
  size_t rows = (g.match_count + columns - 1) / columns;
  // Moves to the last row of a wrapped line so that the list does not overwrite it; the caller
  // restores the cursor.
  g.cursor = g.length;
  place_cursor();
  out("\n");
  for (size_t r = 0; r < rows; ++r) {
    for (size_t i = r; i < g.match_count; i += rows) {
      bool last = i + rows >= g.match_count;
      const char *m = g.matches[i];
      out(m);
      if (!last)
        for (size_t pad = std::strlen(m); pad < column_width; ++pad) std::fputc(' ', stdout);
    }
    out("\n");
  }
}

void complete() {
  if (g.completing && g.matches != nullptr) {
    // A second TAB in a row: the list in columns, then the prompt and line
    // again below it, with the cursor where it was.
    size_t cursor = g.cursor;
    list_matches();
    // The list ended with a newline, so the cursor is at the start of a fresh row; zeroing the
    // position keeps the redraw from climbing back into the list.
    g.row = 0;
    g.column = 0;
    g.cursor = cursor;
    full_redraw();
    return;
  }
  if (g.completing) {  // a second TAB without matches
    bell();
    return;
  }
  g.completing = true;
  free_matches();
  if (g_hook == nullptr) {
    bell();
    return;
  }
  size_t start = g.cursor;
  while (start > 0 && g.line[start - 1] != ' ' && g.line[start - 1] != '\t') --start;
  std::string_view word(g.line + start, g.cursor - start);
  char *text = strndup(word.data(), word.size());
  if (text == nullptr) {
    bell();
    return;
  }
  char **found = g_hook(text, static_cast<int>(start), static_cast<int>(g.cursor));
  std::free(text);
  size_t n = 0;
  while (found != nullptr && found[n] != nullptr) ++n;
  if (n == 0) {
    std::free(found);
    bell();
    return;
  }
  std::sort(found, found + n, [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
  size_t kept = 0;
  // Sorting put equal names side by side, so comparing with the last kept one finds each
  // duplicate: reset, set, set becomes reset, set. The extra copy is freed here because g.matches
  // will hold just the kept ones.
  for (size_t i = 0; i < n; ++i) {
    if (kept > 0 && std::strcmp(found[kept - 1], found[i]) == 0) {
      std::free(found[i]);
      continue;
    }
    found[kept++] = found[i];
  }
  found[kept] = nullptr;
  g.matches = found;
  g.match_count = kept;
  if (kept == 1) {
    size_t len = std::strlen(found[0]);
    std::string with_blank(found[0], len);
    with_blank.push_back(' ');
    replace_range(start, g.cursor, with_blank.data(), with_blank.size());
    g.completing = false;  // the next TAB completes again
    return;
  }
  bell();
  // Shortens the common prefix match by match: shell and show leave 2, so the word becomes sh.
  size_t common = std::strlen(found[0]);
  for (size_t i = 1; i < kept; ++i) {
    size_t k = 0;
    while (k < common && found[i][k] == found[0][k]) ++k;
    common = k;
  }
  replace_range(start, g.cursor, found[0], common);
}

// ---------------------------------------------------------------- the read loop

// Performs one action: false when the line is done (accepted, or end of
// input with *eof set), or when memory ran out (*failed set).
bool perform(int action, const unsigned char *seq, size_t n, bool *eof, bool *failed) {
  switch (action) {
    case k_insert:
      if (!insert(reinterpret_cast<const char *>(seq), n)) {
        *failed = true;
        return false;
      }
      break;
    case k_history_prev: show_history(drl::history_previous(g.line)); break;
    case k_history_next: show_history(drl::history_next(g.line)); break;
    case k_left: move(-1); break;
    case k_right: move(1); break;
    case k_delete: delete_under_cursor(); break;
    case k_complete: complete(); break;
    case k_accept: return false;
    case k_erase: delete_before_cursor(); break;
    case k_eof:
      if (g.length == 0) {
        *eof = true;
        return false;
      }
      delete_under_cursor();
      break;
    case k_start:
      g.cursor = 0;
      place_cursor();
      break;
    case k_end:
      g.cursor = g.length;
      place_cursor();
      break;
    default: bell(); break;
  }
  return true;
}

void finish_line() {
  free_matches();
  g.completing = false;
  // The newline must follow the last row of a wrapped line, or later output would overwrite its
  // tail.
  g.cursor = g.length;
  place_cursor();
  leave_raw();
  out("\n");
  std::fflush(stdout);
  std::fflush(stderr);
}

void redraw_if_asked() {
  if (!g_redraw) return;
  // Cleared before drawing, so a resize that arrives during the redraw sets it again and is
  // handled on the next pass.
  g_redraw = 0;
  if (g_new_width > 0) g.width = g_new_width;
  full_redraw();
}

}  // namespace

extern "C" {

int drl_reserve(size_t size) {
  if (size <= g.capacity) return 0;
  size_t capacity = (size + 63) / 64 * 64;
  char *p = static_cast<char *>(std::realloc(g.line, capacity));
  if (p == nullptr) {
    std::perror("drl_reserve: realloc");
    return -1;
  }
  // realloc leaves the added bytes unset; zeroing them makes a new line an empty string from the
  // start.
  std::memset(p + g.capacity, 0, capacity - g.capacity);
  g.line = p;
  g.capacity = capacity;
  return 0;
}

void drl_set_completion_hook(drl_completion_hook hook) { g_hook = hook; }
const char *drl_line_buffer(void) { return g.line != nullptr ? g.line : ""; }
void drl_set_fallback_width(int columns) { g_fallback_width = columns > 0 ? columns : 80; }

char *drl_readline(const char *prompt) {
  // The previous buffer was handed to its caller or freed, so the pointer is dropped, not freed.
  g.line = nullptr;
  g.capacity = 0;
  g.length = g.cursor = 0;
  g.stale = 0;
  g.completing = false;
  g.prompt = prompt != nullptr ? prompt : "";
  g.prompt_len = std::strlen(g.prompt);
  if (drl_reserve(64) != 0) return nullptr;
  drl::history_start_browsing();
  enter_raw();
  g.row = 0;
  g.column = 0;
  out(g.prompt, g.prompt_len);
  stand_at(0);
  std::fflush(stdout);

  unsigned char seq[4];
  size_t pending = 0;
  bool eof = false, failed = false;
  for (;;) {
    redraw_if_asked();
    unsigned char byte;
    ssize_t r = ::read(0, &byte, 1);
    if (r < 0 && errno == EINTR) continue;  // a resize: redrawn above
    if (r < 0) {
      std::perror("read");
      failed = true;
      break;
    }
    if (r == 0) {
      std::fputs("stdin: EOF\n", stderr);
      eof = true;
      break;
    }
    seq[pending++] = byte;
    int action = key_lookup(seq, pending);
    if (action == k_more && pending < sizeof seq) continue;
    if (action == k_more) action = k_bell;
    bool go_on = perform(action, seq, pending, &eof, &failed);
    pending = 0;
    if (action != k_complete) g.completing = false;
    std::fflush(stdout);
    if (!go_on) break;
  }
  finish_line();
  char *line = g.line;
  // Ownership passes to the caller, so the editor forgets the buffer; drl_line_buffer then gives
  // an empty string.
  g.line = nullptr;
  g.capacity = 0;
  // End of input discards what was typed, while a read error or lack of memory still hands back a
  // non-empty partial line.
  if (eof || (failed && (line == nullptr || line[0] == '\0'))) {
    std::free(line);
    return nullptr;
  }
  return line;
}

}  // extern "C"
