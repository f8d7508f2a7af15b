// drl: the administrator shell's line editor. A raw-mode reader of standard
// input with cursor movement, insertion and deletion anywhere in the line, a
// history ring, and completion with TAB, drawing on an ANSI terminal whose
// lines may wrap.
#pragma once

#include <cstddef>

extern "C" {

// One line from the user (heap, the caller frees it), or null at end of input.
char *drl_readline(const char *prompt);
// Adds a non-empty line to the history; drl_history_clear frees every slot.
void drl_history_add(const char *line);
void drl_history_clear(void);
// Grows the line buffer to hold at least size bytes; 0, or -1 (perror'ed).
int drl_reserve(size_t size);

// The completion hook: matches for the word text, which stands at
// [start, end) of the line; a null-terminated heap array of heap strings, or
// null. Without a hook TAB rings the bell.
typedef char **(*drl_completion_hook)(const char *text, int start, int end);
void drl_set_completion_hook(drl_completion_hook hook);
// The line being edited (for a hook that looks at the whole line).
const char *drl_line_buffer(void);

// For a caller without a terminal (tests, fuzzing): the width to draw for
// when standard input is no terminal (0: 80).
void drl_set_fallback_width(int columns);

}  // extern "C"
