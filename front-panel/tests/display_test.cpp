// The serial protocol: reply parser through the ring, commands, queue and
// acknowledgement rule, and the pulse table.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display.h"

namespace {

// What one feed leaves behind: the events in the order they came out, and the context with the
// fields the replies filled in.
struct Parsed {
  std::vector<int> events;
  display_context context{};
};

// Feeds the bytes in chunks of the given size, draining after every chunk as
// the server does.
Parsed feed(const std::string &bytes, size_t chunk) {
  Parsed out;
  // Starting from 0 means that an ack of 1 at the end must come from an "#OK" in the bytes.
  out.context.ack = 0;
  input_ring ring{};
  for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
    std::string part = bytes.substr(pos, chunk);
    ring_put(&ring, reinterpret_cast<const uint8_t *>(part.data()), static_cast<int>(part.size()));
    drain_replies(&out.context, &ring, [&](display_event event) { out.events.push_back(event); });
  }
  return out;
}

// The expected events are in order; an empty list means the bytes are consumed without giving the
// server anything to act on.
struct ReplyCase {
  const char *name;
  std::string bytes;
  std::vector<int> events;
};

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// Runs the same bytes in chunks from one byte up to the whole text, so "xx#OK\r\n" is fed in 7
// ways. A reply cut at any place must wait in the ring for its rest and give the same events.
TEST_P(ReplyTest, SameEventsInEveryChunkSize) {
  const ReplyCase &c = GetParam();
  for (size_t chunk = 1; chunk <= c.bytes.size(); ++chunk) {
    Parsed p = feed(c.bytes, chunk);
    EXPECT_EQ(p.events, c.events) << "chunks of " << chunk;
  }
}

// "#OK" counts only with "\r\n", while button replies are accepted with or without the "\r". The
// first number after "#BTN" picks the button, 1 to 4 for M, S, up and down, and the second is 1
// for a press and 0 for a release.
const ReplyCase kReplies[] = {
    {"ok_after_noise", "xx#OK\r\n", {EV_ACK}},
    {"start", "#START\r\n", {EV_START}},
    {"ok_without_cr_is_unknown", "#OK\n", {}},
    {"press_m", "#BTN,1,1,0\r\n", {EV_PRESS_M}},
    {"release_m", "#BTN,1,0,0\r\n", {EV_RELEASE_M}},
    {"press_s", "#BTN,2,1,0\n", {EV_PRESS_S}},
    {"release_s", "#BTN,2,0,0\n", {EV_RELEASE_S}},
    {"press_up", "#BTN,3,1,0\n", {EV_PRESS_UP}},
    {"release_up", "#BTN,3,0,0\n", {EV_RELEASE_UP}},
    {"press_down", "#BTN,4,1,0\n", {EV_PRESS_DOWN}},
    {"release_down", "#BTN,4,0,0\n", {EV_RELEASE_DOWN}},
    {"button_five_ignored", "#BTN,5,1,0\n", {}},
    {"button_zero_ignored", "#BTN,0,1,0\n", {}},
    {"info_temperature_adc", "#INFO,OLED x\r\n#GTMP,41\r\n#GADC,7\r\n", {}},
    {"several_in_a_row", "#OK\r\n#BTN,2,1,0\r\n#OK\r\n", {EV_ACK, EV_PRESS_S, EV_ACK}},
    {"unknown_reply", "#HELLO\r\n#OK\r\n", {EV_ACK}},
};

INSTANTIATE_TEST_SUITE_P(Replies, ReplyTest, ::testing::ValuesIn(kReplies),
                         [](const auto &info) { return std::string(info.param.name); });

// The first three bytes give EV_NONE and must stay in the ring, because the second part makes
// sense only when joined to them. The last check makes sure that button 2 lands in the slot of S
// and leaves the slot of M alone.
TEST(Reply, SplitButtonReplyMarksTheSlot) {
  display_context context{};
  input_ring ring{};
  ring_put(&ring, reinterpret_cast<const uint8_t *>("#BT"), 3);
  EXPECT_EQ(parse_reply(&context, &ring), EV_NONE);
  ring_put(&ring, reinterpret_cast<const uint8_t *>("N,2,1,0\n"), 8);
  EXPECT_EQ(parse_reply(&context, &ring), EV_PRESS_S);
  EXPECT_EQ(context.buttons[BUTTON_S].pressed, 1);
  EXPECT_EQ(context.buttons[BUTTON_M].pressed, 0);
}

TEST(Reply, FieldsAndFlags) {
  Parsed p = feed("#INFO,OLED 128x64\r\n#GTMP,41\r\n#GADC,512\r\n#BTN,4,1,9\r\n#OK\r\n", 128);
  // The newline alone ends a reply, so the "\r" before it stays in the stored text.
  EXPECT_STREQ(p.context.info, "OLED 128x64\r");
  EXPECT_EQ(p.context.temperature, 41);
  EXPECT_EQ(p.context.adc, 512);
  EXPECT_EQ(p.context.buttons[BUTTON_DOWN].value, 9);
  EXPECT_EQ(p.context.ack, 1);
}

// A long text is cut to 255 characters, not dropped as a whole: 400 go in and the first 255 come
// out.
TEST(Reply, LongInfoIsCut) {
  Parsed p = feed("#INFO," + std::string(400, 'i') + "\n", 128);
  EXPECT_EQ(std::string(p.context.info), std::string(255, 'i'));
}

// An unterminated reply longer than the ring is dropped; the bytes that
// follow it are never mixed into it, and the next reply arrives whole.
TEST(Ring, UnterminatedReplyThenOk) {
  for (size_t chunk : {1u, 7u, 128u}) {
    // The "#BTN,2,1,0" in the middle has no newline of its own. An EV_PRESS_S here would mean that
    // the inside of the dropped reply was taken for a new one.
    Parsed p = feed("#" + std::string(600, 'B') + "#BTN,2,1,0" + std::string(600, 'x') + "\n#OK\r\n", chunk);
    EXPECT_EQ(p.events, std::vector<int>{EV_ACK}) << chunk;
  }
}

TEST(Ring, NeverOverwritesUnparsedBytes) {
  input_ring ring{};
  std::string first = "#BTN,1,1,0\n";
  std::string filler(600, 'z');
  ring_put(&ring, reinterpret_cast<const uint8_t *>(first.data()), static_cast<int>(first.size()));
  // A terminated reply is still pending: what does not fit is dropped.
  int stored = ring_put(&ring, reinterpret_cast<const uint8_t *>(filler.data()), static_cast<int>(filler.size()));
  // The ring holds at most kRingSize - 1 bytes, and the pending reply already takes 11 of them.
  // The count returned is what was stored, not what was offered.
  EXPECT_EQ(stored, kRingSize - 1 - static_cast<int>(first.size()));
  display_context context{};
  EXPECT_EQ(parse_reply(&context, &ring), EV_PRESS_M);
}

// ---------------------------------------------------------------- commands

struct FormatCase {
  const char *name;
  uint32_t type;
  bool with_arg;
  std::string line;
  bool needs_ack;
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

// Goes through the same queue functions the menus use, so both the argument built by them and its
// formatting are checked. queue.next is the one command queued here.
TEST_P(FormatTest, LineAndAck) {
  const FormatCase &c = GetParam();
  list_node queue;
  list_init(&queue);
  if (c.type == CMD_PRN) {
    queue_print(&queue, 3, 4, 2, "Hello");
  } else if (c.type == CMD_BEEP) {
    queue_beep(&queue, 100, 30);
  } else if (c.type == CMD_BEEP_PULSE && c.with_arg) {
    queue_beep_pulse(&queue, 30);
  } else {
    cmd_enqueue(&queue, c.type, nullptr);
  }
  auto *command = list_entry(queue.next, display_command, link);
  char line[128];
  int n = cmd_format(line, sizeof line, command);
  EXPECT_EQ(std::string(line, static_cast<size_t>(n)), c.line);
  EXPECT_EQ(command->needs_ack, c.needs_ack);
  queue_free_all(&queue);
  EXPECT_TRUE(list_empty(&queue));
}

// The wake and sleep commands, for the controller and for its UART, are the four that wait for no
// "#OK". The pulse row 128,112 belongs to the value 30 passed by the test.
const FormatCase kFormats[] = {
    {"clr", CMD_CLR, false, "$CLR\r\n", true},
    {"prn", CMD_PRN, true, "$PRN,3,4,2,Hello\r\n", true},
    {"beep", CMD_BEEP, true, "$BEEP,100,30\r\n", true},
    {"info", CMD_INFO, false, "$INFO\r\n", true},
    {"gtmp", CMD_GTMP, false, "$GTMP\r\n", true},
    {"gadc", CMD_GADC, false, "$GADC\r\n", true},
    {"uart_wake", CMD_UART_WAKE, false, "$UART_WAKE\r\n", false},
    {"uart_sleep", CMD_UART_SLEEP, false, "$UART_SLEEP\r\n", false},
    {"pulse", CMD_BEEP_PULSE, true, "$BEEP_PULSE,128,112\r\n", true},
    {"pulse_off", CMD_BEEP_PULSE, false, "$BEEP_PULSE,0,0\r\n", true},
    {"wake", CMD_WAKE, false, "$WAKE\r\n", false},
    {"sleep", CMD_SLEEP, false, "$SLEEP\r\n", false},
};

INSTANTIATE_TEST_SUITE_P(Commands, FormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto &info) { return std::string(info.param.name); });

// The cut happens when the command is queued, so the stored argument is already short.
TEST(Commands, PrintTextIsCutTo51) {
  list_node queue;
  list_init(&queue);
  queue_print(&queue, 0, 0, 2, std::string(80, 'a').c_str());
  auto *arg = static_cast<print_arg *>(list_entry(queue.next, display_command, link)->argument);
  EXPECT_EQ(std::string(arg->text), std::string(51, 'a'));
  queue_free_all(&queue);
}

// Values outside the table take its end rows: -40 gives the same row as 9, and 200 the same as 60.
TEST(Commands, PulseTableRows) {
  struct {
    int rssi, a, b;
  } rows[] = {{9, 50, 4000}, {-40, 50, 4000}, {13, 512, 1024}, {30, 128, 112}, {60, 44, 12}, {200, 44, 12}};
  for (const auto &r : rows) {
    beep_arg row = beep_pulse_row(r.rssi);
    EXPECT_EQ(row.a, r.a) << r.rssi;
    EXPECT_EQ(row.b, r.b) << r.rssi;
  }
}

// The far end of a socket pair stands in for the controller.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    list_init(&queue_);
    context_.queue = &queue_;
    // 1 means no "#OK" is awaited, so the first command may go out at once.
    context_.ack = 1;
  }
  void TearDown() override {
    queue_free_all(&queue_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // The far end doesn't block, so with nothing sent the read fails and the result is an empty
  // string instead of a hanging test.
  std::string received() {
    char buffer[512];
    ssize_t n = ::read(fds_[1], buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  int fds_[2];
  list_node queue_;
  display_context context_{};
};

// $CLR needs an acknowledgement, so sending it sets ack to 0 and the next call returns 0 and
// writes nothing, though $PRN is queued. The parsed "#OK" opens the way again.
TEST_F(SendTest, WaitsForOkAfterAckedCommand) {
  queue_clear(&queue_);
  queue_print(&queue_, 0, 0, 2, "x");
  EXPECT_EQ(cmd_send_next(fds_[0], &context_), 1);
  EXPECT_EQ(received(), "$CLR\r\n");
  EXPECT_EQ(cmd_send_next(fds_[0], &context_), 0);
  EXPECT_EQ(received(), "");
  input_ring ring{};
  ring_put(&ring, reinterpret_cast<const uint8_t *>("#OK\r\n"), 5);
  EXPECT_EQ(parse_reply(&context_, &ring), EV_ACK);
  EXPECT_EQ(cmd_send_next(fds_[0], &context_), 1);
  EXPECT_EQ(received(), "$PRN,0,0,2,x\r\n");
  EXPECT_EQ(cmd_send_next(fds_[0], &context_), 0);
}

TEST_F(SendTest, WakeCommandsGoBackToBack) {
  queue_wake(&queue_);
  EXPECT_EQ(cmd_send_next(fds_[0], &context_), 1);
  EXPECT_EQ(cmd_send_next(fds_[0], &context_), 1);
  EXPECT_EQ(received(), "$WAKE\r\n$UART_WAKE\r\n");
  EXPECT_EQ(context_.ack, 1);
  // ack is still 1 here, so the 0 comes from the empty queue.
  EXPECT_EQ(cmd_send_next(fds_[0], &context_), 0);
}

// A failed write still counts as handled: the command leaves the queue, one of the two remains,
// and ack stays 1. Waiting for an "#OK" to a line that never left would hold up the queue.
TEST_F(SendTest, FailedWriteDropsCommandAndAwaitsNoOk) {
  queue_clear(&queue_);
  queue_clear(&queue_);
  EXPECT_EQ(cmd_send_next(-1, &context_), 1);
  EXPECT_EQ(context_.ack, 1);
  EXPECT_EQ(queue_length(&queue_), 1);
}

TEST_F(SendTest, WriteAllContinuesAfterShortWrites) {
  // Large enough that the socket is not expected to take it in one go. The far end is then made
  // blocking, so that the reader waits for data instead of stopping early.
  std::string big(300000, 'q');
  ::fcntl(fds_[1], F_SETFL, 0);
  pid_t reader = ::fork();
  // The child drains the far end while the parent writes; without a reader the write could block
  // for good. It leaves through _exit, so it runs none of the parent's test clean-up, and reports
  // by its status whether all the bytes arrived.
  if (reader == 0) {
    size_t total = 0;
    char buffer[4096];
    ssize_t n;
    while (total < big.size() && (n = ::read(fds_[1], buffer, sizeof buffer)) > 0) total += static_cast<size_t>(n);
    ::_exit(total == big.size() ? 0 : 1);
  }
  EXPECT_EQ(write_all(fds_[0], big.data(), big.size()), static_cast<long>(big.size()));
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
