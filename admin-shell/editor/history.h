// The editor's history ring (drl.h has the C entry points).
#pragma once

namespace drl {

void history_add(const char *line);
void history_clear();
// A new line starts at the newest slot.
void history_start_browsing();
// The line one step back or forward, after keeping current in the slot being
// left; null (nothing moved) at either end or with nothing stored.
const char *history_previous(const char *current);
const char *history_next(const char *current);

}  // namespace drl
