// The history ring: 20 slots that keep the 19 most recent accepted lines;
// the remaining slot holds the line being edited while the user browses.
#include "history.h"

#include <cstdlib>
#include <cstring>

namespace drl {

namespace {
constexpr int k_slots = 20;
char *g_slots[k_slots] = {};
int g_newest = 0;  // where the next line is stored
int g_oldest = 0;
int g_browse = 0;

void put(int slot, const char *line) {
  char *copy = strdup(line != nullptr ? line : "");
  if (copy == nullptr) return;  // keep what the slot held
  std::free(g_slots[slot]);
  g_slots[slot] = copy;
}
}  // namespace

void history_add(const char *line) {
  if (line == nullptr || *line == '\0') return;
  put(g_newest, line);
  g_newest = (g_newest + 1) % k_slots;
  std::free(g_slots[g_newest]);
  g_slots[g_newest] = nullptr;
  if (g_newest == g_oldest) g_oldest = (g_oldest + 1) % k_slots;
  g_browse = g_newest;
}

void history_clear() {
  for (char *&s : g_slots) {
    std::free(s);
    s = nullptr;
  }
  g_newest = g_oldest = g_browse = 0;
}

void history_start_browsing() { g_browse = g_newest; }

const char *history_previous(const char *current) {
  if (g_newest == g_oldest || g_browse == g_oldest) return nullptr;
  put(g_browse, current);
  g_browse = (g_browse + k_slots - 1) % k_slots;
  return g_slots[g_browse] != nullptr ? g_slots[g_browse] : "";
}

const char *history_next(const char *current) {
  if (g_newest == g_oldest || g_browse == g_newest) return nullptr;
  put(g_browse, current);
  g_browse = (g_browse + 1) % k_slots;
  return g_slots[g_browse] != nullptr ? g_slots[g_browse] : "";
}

}  // namespace drl

extern "C" void drl_history_add(const char *line) { drl::history_add(line); }
extern "C" void drl_history_clear(void) { drl::history_clear(); }
