// Texts of the screens through the message catalogue. gettext() answers in
// one buffer that its next call overwrites, so every result is copied here.
#pragma once

#include <string>

// The translation of text, copied.
std::string tr(const char *text);

// True when the translation holds the same printf conversions as the
// original, in the same order (flags, width and precision may differ; '*'
// and %n never match), so that it can take the original's arguments.
bool conversions_match(const char *original, const char *translation);

// The format's translation when its conversions match the format's, else
// the format itself, printed with the arguments.
std::string tformat(const char *format, ...) __attribute__((format(printf, 1, 2)));
