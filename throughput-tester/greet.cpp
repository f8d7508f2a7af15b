// The hello line: one text line with the test's parameters that opens every
// TCP connection and is the text of every UDP greeting.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dovex.h"

namespace {

// Turns a set of session options into one "hello" line of key=value words and back, and judges
// whether such a set can be run. The enum values index both key_text and the parser's value array,
// so their order must match the text table and the argument order in dovex_write_greetings. The
// parser starts its numbers at markers, overwrites those the line gives, fills some gaps from
// dovex_global and only then stores them in the options. dovex_greet_hide_password works on the
// finished line and copies it without password values.
enum key_id {
  K_SERVER_SEND, K_BIT_RATE, K_PKT_RATE, K_STAT_INTERVAL, K_TEST_DURATION, K_WRITE_DELAY, K_SERVER_KA_SEND,
  K_SERVER_KA_REQ, K_SERVER_KA_TMOUT, K_SERVER_KA_DELAY, K_SEED, K_VERIFY_DATA, K_RANDOM_FILL, K_FILL_BYTE,
  K_PAUSE_DURATION, K_SOCK_KA, K_NAGLE, K_OVERHEAD, K_SWEEP_RANDOM, K_SWEEP_STEP, K_WRITE_FLOOR, K_WRITE_CEIL,
  K_PARTIAL_MINMAX, K_PASSWORD, K_COUNT
};

// Entry i is the text of key_id value i. The "=" is part of the key, so no key is the beginning of
// another and the value starts right behind the matched text. A new key needs its text at the enum
// position and a format item with its argument in dovex_write_greetings.
constexpr const char *key_text[K_COUNT] = {
    "server_send=", "bit_rate=", "pkt_rate=", "stat_interval=", "test_duration=", "write_delay=",
    "server_ka_send=", "server_ka_req=", "server_ka_tmout=", "server_ka_delay=", "seed=", "verify_data=",
    "random_fill=", "fill_byte=", "pause_duration=", "sock_ka=", "nagle=", "overhead=", "sweep_random=",
    "sweep_step=", "write_floor=", "write_ceil=", "partial_minmax=", "password=",
};

// Marks a number the line did not give. Keys for which the parser has no default reach the
// caller's options still holding it.
constexpr int ABSENT = -2;
// With a marker of its own, a missing step is kept apart from a step of -2.
constexpr int ABSENT_STEP = -55555;

// Hexadecimal with or without "0x"; the whole text must be a number.
bool parse_hex(const char *text, unsigned long long *out) {
  if (*text == '\0') return false;
  char *end = nullptr;
  // strtoull reports overflow through errno and leaves it alone on success, so an old error has to
  // be cleared first.
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 16);
  if (end == text || errno != 0) return false;
  *out = v;
  return true;
}

// Clamps to the int range instead of wrapping: with a 64-bit long, 3000000000 becomes 2147483647.
// Text that does not start with a number gives 0, not the absent marker.
int atoi_sat(const char *text) {
  long v = std::strtol(text, nullptr, 10);
  return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
}

}  // namespace

int dovex_write_greetings(const dovex_greet_options *o, char *buf, int size) {
  // The password is printed with %s, so a NUL must lie within its buffer or snprintf would read
  // past the end. An empty password passes, a null buffer does not.
  if (!(o->password_buf != nullptr && o->password_buf_size >= 1 &&
        std::memchr(o->password_buf, '\0', static_cast<size_t>(o->password_buf_size)) != nullptr)) {
    std::fprintf(stderr, "%s: assertion failed: password buffer holds a text\n", dovex_global.prog_name);
    std::abort();
  }
  // Keys and values alternate and must match the format one for one, in type as well. A seed of
  // 0x1f is written as seed=0x0000001f, which parse_hex reads back with its prefix.
  int n = std::snprintf(
      buf, static_cast<size_t>(size),
      "hello %s%d %s%lld %s%d %s%d %s%d %s%ld %s%d %s%d %s%d %s%d %s0x%08x %s%d %s%d %s0x%02x %s%d %s%d %s%d %s%d "
      "%s%d %s%d %s%d %s%d %s%d %s%s\n",
      key_text[0], o->server_send, key_text[1], static_cast<long long>(o->bit_rate), key_text[2], o->pkt_rate,
      key_text[3], o->stat_interval, key_text[4], o->test_duration, key_text[5], o->write_delay, key_text[6],
      o->server_ka_send, key_text[7], o->server_ka_req, key_text[8], o->server_ka_tmout, key_text[9],
      o->server_ka_delay, key_text[10], o->seed, key_text[11], o->verify_data, key_text[12], o->random_fill,
      key_text[13], static_cast<unsigned>(o->fill_byte), key_text[14], o->pause_duration, key_text[15], o->sock_ka,
      key_text[16], o->nagle, key_text[17], o->overhead, key_text[18], o->sweep_random, key_text[19],
      o->sweep_step, key_text[20], o->write_floor, key_text[21], o->write_ceil, key_text[22], o->partial_minmax,
      key_text[23], o->password_buf);
  if (n <= 0) return -1;
  // snprintf returns the length the whole line would have had, so n equal to size already means a
  // lost character: a line of 100 characters needs a size of 101.
  if (n >= size) return -2;
  return n;
}

// A bad seed or fill byte is reported and refused: a client's line never
// ends the server.
int dovex_parse_greetings(dovex_greet_options *o, int is_tcp, const char *begin, const char *end) {
  // Cleared before anything can fail, so a line without a password leaves an empty text and not
  // the one of an earlier call.
  if (o->password_buf != nullptr && o->password_buf_size > 0) o->password_buf[0] = '\0';
  int v[K_COUNT];
  for (int &x : v) x = ABSENT;
  v[K_SWEEP_STEP] = ABSENT_STEP;
  long long bit_rate = ABSENT;
  // The marker becomes 0xfffffffe here and 0xfe for the fill byte; the caller finds these when the
  // line names neither key.
  uint32_t seed = static_cast<uint32_t>(ABSENT);
  unsigned fill = static_cast<uint8_t>(ABSENT);

  // The text ends at the caller's NUL (or at the first one before it).
  std::string scratch(begin, strnlen(begin, static_cast<size_t>(end - begin)));
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos < scratch.size()) {
    // A run of spaces counts as one separator, and trailing spaces end the loop through the npos
    // test: "hello  seed=0x1 " gives the tokens hello and seed=0x1.
    size_t b = scratch.find_first_not_of(' ', pos);
    if (b == std::string::npos) break;
    size_t e = scratch.find(' ', b);
    if (e == std::string::npos) e = scratch.size();
    tokens.push_back(scratch.substr(b, e - b));
    pos = e;
  }
  // A text that is empty or all spaces gives -1, a wrong first word -2. Up to here nothing in the
  // options but the password buffer has changed.
  if (tokens.empty()) return -1;
  if (tokens[0].compare(0, 5, "hello") != 0) return -2;

  for (size_t t = 1; t < tokens.size(); ++t) {
    const std::string &tok = tokens[t];
    int k = 0;
    for (; k < K_COUNT; ++k)
      if (tok.compare(0, std::strlen(key_text[k]), key_text[k]) == 0) break;
    // k gets this far only when no key text matched. The token is reported and skipped, so a line
    // with additional keys still parses.
    if (k == K_COUNT) {
      std::fprintf(stderr, "%s %s: unknown greeting parameter: '%s'\n", "greet.cpp", "dovex_parse_greetings",
                   tok.c_str());
      continue;
    }
    const char *val = tok.c_str() + std::strlen(key_text[k]);
    unsigned long long hex;
    // Bit rate, seed, fill byte and password need a wider type, hexadecimal or a text buffer; the
    // others are decimal ints that go to their slot in v. A repeated key overwrites the earlier
    // value, so the last one counts.
    switch (k) {
      case K_BIT_RATE: bit_rate = std::strtoll(val, nullptr, 10); break;
      case K_PKT_RATE: v[k] = atoi_sat(val); break;
      case K_SEED:
        // The early return leaves the numeric options as they were, since they are stored only
        // after the loop.
        if (!parse_hex(val, &hex) || hex > UINT32_MAX) {
          std::fprintf(stderr, "%s: illegal seed value\n", dovex_global.prog_name);
          return DOVEX_GREET_BAD_SEED;
        }
        seed = static_cast<uint32_t>(hex);
        break;
      case K_FILL_BYTE:
        if (!parse_hex(val, &hex) || hex > 0xFF) {
          std::fprintf(stderr, "%s: illegal fill byte value\n", dovex_global.prog_name);
          return DOVEX_GREET_BAD_FILL;
        }
        fill = static_cast<unsigned>(hex);
        break;
      case K_PASSWORD:
        if (o->password_buf != nullptr && o->password_buf_size > 0) {
          // A longer password is cut to password_buf_size - 1 characters and still ends in a NUL.
          std::snprintf(o->password_buf, static_cast<size_t>(o->password_buf_size), "%s", val);
        }
        break;
      default: v[k] = atoi_sat(val); break;
    }
  }

  // Any negative delay takes the local setting, not just the marker. A delay of 0 is kept and is
  // refused later by dovex_greet_check.
  if (v[K_WRITE_DELAY] < 0) v[K_WRITE_DELAY] = dovex_global.write_delay;
  // The keepalive defaults differ by transport, so is_tcp must be right. Here only the exact
  // marker is replaced: a given -5 stays -5.
  if (v[K_SERVER_KA_TMOUT] == ABSENT)
    v[K_SERVER_KA_TMOUT] = is_tcp ? dovex_global.tcp_ka_timeout : dovex_global.udp_keepalive_timeout;
  if (v[K_SERVER_KA_DELAY] == ABSENT)
    v[K_SERVER_KA_DELAY] = is_tcp ? dovex_global.tcp_ka_delay : dovex_global.udp_keepalive_delay;
  if (v[K_PARTIAL_MINMAX] == ABSENT) v[K_PARTIAL_MINMAX] = 0;

  o->server_send = v[K_SERVER_SEND];
  o->bit_rate = bit_rate;
  o->pkt_rate = v[K_PKT_RATE];
  o->stat_interval = v[K_STAT_INTERVAL];
  o->test_duration = v[K_TEST_DURATION];
  o->write_delay = v[K_WRITE_DELAY];
  o->server_ka_send = v[K_SERVER_KA_SEND];
  o->server_ka_req = v[K_SERVER_KA_REQ];
  o->server_ka_tmout = v[K_SERVER_KA_TMOUT];
  o->server_ka_delay = v[K_SERVER_KA_DELAY];
  o->seed = seed;
  o->verify_data = v[K_VERIFY_DATA];
  o->random_fill = v[K_RANDOM_FILL];
  o->fill_byte = static_cast<uint8_t>(fill);
  o->pause_duration = v[K_PAUSE_DURATION];
  o->sock_ka = v[K_SOCK_KA];
  o->nagle = v[K_NAGLE];
  o->overhead = v[K_OVERHEAD];
  o->sweep_random = v[K_SWEEP_RANDOM];
  o->sweep_step = v[K_SWEEP_STEP];
  o->write_floor = v[K_WRITE_FLOOR];
  o->write_ceil = v[K_WRITE_CEIL];
  o->partial_minmax = v[K_PARTIAL_MINMAX];
  return 0;
}

void dovex_greet_hide_password(const char *line, char *out, size_t size) {
  if (size == 0) return;
  std::string text(line);
  size_t at = 0;
  // The value of every password token is left out; the key stays.
  while ((at = text.find("password=", at)) != std::string::npos) {
    // Only a key at the start of a word counts; in "old_password=x" the match follows an
    // underscore and is passed over. "seed=0x1 password=abc nagle=1" becomes "seed=0x1 password=
    // nagle=1".
    if (at == 0 || text[at - 1] == ' ') {
      size_t vb = at + std::strlen("password=");
      size_t ve = text.find_first_of(" \n", vb);
      if (ve == std::string::npos) ve = text.size();
      text.erase(vb, ve - vb);
    }
    // Without this step find would return the same match again and the loop would not end.
    at += 1;
  }
  std::snprintf(out, size, "%s", text.c_str());
}

// Values the loop or the budgets cannot work with. liboop aborts on a timer
// it cannot normalise, an interval below 1 would report on every turn, and
// a rate-limited session needs a budget it can spend.
int dovex_greet_check(const dovex_greet_options *o, const char *who) {
  const char *why = nullptr;
  // The first reason found is the one reported. The order matters, as write_delay must be known to
  // lie between 1 and INT_MAX before the budget tests cast it to int. The last test refuses a
  // limited session only when both the byte and the packet budget of one delay come out below 1.
  if (o->write_delay < 1) why = "send delay below 1 us";
  else if (o->stat_interval < 1) why = "report interval below 1 s";
  else if (o->server_ka_send != 0 && o->server_ka_delay < 1) why = "keepalive interval below 1 us";
  else if ((o->server_ka_send != 0 || o->server_ka_req != 0) && o->server_ka_tmout < 1)
    why = "keepalive timeout below 1 us";
  else if (o->write_delay > INT_MAX) why = "send delay out of range";
  else if (!dovex_pkt_budget_in_range(o->pkt_rate, static_cast<int>(o->write_delay)))
    why = "packet budget out of range";
  else if ((o->bit_rate > 0 || o->pkt_rate > 0) && dovex_bps2bytes(o->bit_rate, static_cast<int>(o->write_delay)) < 1 &&
           dovex_pps2packets(o->pkt_rate, static_cast<int>(o->write_delay)) < 1)
    why = "rates give no usable budget per send delay";
  if (why == nullptr) return 0;
  std::fprintf(stderr, "%s: refused greeting: %s\n", who, why);
  return 1;
}
