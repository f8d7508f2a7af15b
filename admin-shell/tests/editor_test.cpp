// The line editor through a pseudo-terminal, byte for byte: key actions,
// drawing on a wrapping line, history, completion and resizing.
#include <gtest/gtest.h>

#include <string>

#include "cli_device.h"

using cli_test::CliDevice;
using cli_test::command;
using cli_test::contains;

namespace {

const std::string k_bell = "\x07";

// Types text and waits until its last byte's effect is drawn.
std::string typed(harness::PtySession &s, const std::string &keys, const std::string &drawn) {
  s.send(keys);
  EXPECT_TRUE(s.wait_for(drawn)) << "typing " << keys << ":\n" << s.output();
  return s.take();
}

TEST(CliEditor, CompletionOfCommandNames) {
  CliDevice d;
  auto s = d.start();
  typed(*s, "st", "st");
  EXPECT_EQ(typed(*s, "\t", "status "), "\b\bstatus ");
  EXPECT_TRUE(contains(command(*s, ""), "Current system status:"));

  typed(*s, "sh", "sh");
  EXPECT_EQ(typed(*s, "\t", "sh"), k_bell + "\b\bsh");
  EXPECT_EQ(typed(*s, "\t", "\x1b[J"), "\r\nshell  show\r\n\rcli> sh\x1b[J");
  s->send("\x15");  // the KILL character only rings
  EXPECT_TRUE(s->wait_for(k_bell));
  typed(*s, "\x7f\x7f", "\b \b");
  s->take();

  typed(*s, "se", "se");
  EXPECT_EQ(typed(*s, "\t", k_bell), k_bell) << "set is hidden";
  typed(*s, "\t", k_bell);
  EXPECT_TRUE(contains(command(*s, ""), "Unknown command: 'se'."));
}

TEST(CliEditor, WrappedLineMovesAcrossRows) {
  CliDevice d;
  auto s = d.start();
  std::string text(74, 'w');
  typed(*s, text, text);
  // The 75th character ends exactly at the right margin: " \b" takes the
  // terminal to the next row.
  EXPECT_EQ(typed(*s, "w", "w \b"), "w \b");
  // Left from the first column of the second row: up one row, right to the
  // last column.
  EXPECT_EQ(typed(*s, "\x1b[D", "\x1b[79C"), "\x1b[1A\x1b[79C");
  EXPECT_EQ(typed(*s, "\x1b[C", "\x1b[79D"), "\x1b[1B\x1b[79D");
  EXPECT_EQ(typed(*s, "\x1b[C", k_bell), k_bell);
  EXPECT_TRUE(contains(command(*s, ""), "Unknown command: '" + std::string(75, 'w') + "'."));
}

TEST(CliEditor, KeysThatMoveDeleteAndRing) {
  CliDevice d;
  auto s = d.start();
  EXPECT_EQ(typed(*s, "\x7f", k_bell), k_bell) << "erase at the start";
  EXPECT_EQ(typed(*s, "\x1b[D", k_bell), k_bell) << "left at the start";
  typed(*s, "yz", "yz");
  EXPECT_EQ(typed(*s, "\x1b[H", k_bell), k_bell) << "Home only rings";
  EXPECT_EQ(typed(*s, "\x1bOH", k_bell), k_bell);
  EXPECT_EQ(typed(*s, "\x1b[5~", k_bell), k_bell) << "Page Up only rings";
  EXPECT_EQ(typed(*s, "\x01", "\b\b"), "\b\b") << "^A to the start";
  typed(*s, "x", "xyz\b\b");
  EXPECT_EQ(typed(*s, "\x05", "\x1b[2C"), "\x1b[2C") << "^E to the end";
  EXPECT_EQ(typed(*s, "\x1b[3~", k_bell), k_bell) << "delete at the end";
  typed(*s, "\x01\x04", " \b");  // ^D inside the line deletes under the cursor
  EXPECT_TRUE(contains(command(*s, ""), "Unknown command: 'yz'."));
  s->send("\x04");  // ^D on an empty line ends the shell
  EXPECT_EQ(s->wait_exit(), 0);
}

TEST(CliEditor, HistoryKeepsNineteenLinesAndEditsWhileBrowsing) {
  CliDevice d;
  auto s = d.start();
  EXPECT_EQ(typed(*s, "\x1b[A", k_bell), k_bell) << "nothing stored";
  for (int i = 1; i <= 25; ++i) command(*s, "h" + std::to_string(i));
  EXPECT_EQ(typed(*s, "\x1b[B", k_bell), k_bell) << "down from the newest slot";
  for (int i = 25; i >= 7; --i) typed(*s, i % 2 ? "\x1b[A" : "\x1bOA", "h" + std::to_string(i));
  EXPECT_EQ(typed(*s, "\x1b[A", k_bell), k_bell) << "past the oldest kept line";
  // An edit while browsing is kept when leaving the line and coming back.
  typed(*s, "X", "X");
  typed(*s, "\x1b[B", "h8");
  typed(*s, "\x1b[A", "h7X");
  typed(*s, "\x1b[B", "h8");
  EXPECT_TRUE(contains(command(*s, ""), "Unknown command: 'h8'."));
}

TEST(CliEditor, LongPasteAndALongerHistoryLine) {
  CliDevice d;
  auto s = d.start();
  std::string paste(5000, 'p');
  s->send(paste + "\r");
  ASSERT_TRUE(s->wait_for("Unknown command: '" + paste + "'.", 30000));
  ASSERT_TRUE(s->wait_for("cli> "));
  s->take();
  std::string longer(200, 'b');
  command(*s, longer);
  typed(*s, "c", "c");
  typed(*s, "\x1b[A", longer);
  // Back to the shorter line being typed: the stale characters are blanked.
  std::string back = typed(*s, "\x1b[B", std::string(199, ' '));
  EXPECT_TRUE(contains(back, "c")) << back;
  EXPECT_TRUE(contains(command(*s, ""), "Unknown command: 'c'."));
}

TEST(CliEditor, RedrawAfterAResize) {
  CliDevice d;
  auto s = d.start();
  typed(*s, "abc", "abc");
  s->resize(24, 40);
  EXPECT_TRUE(s->wait_for("\rcli> abc\x1b[J")) << s->output();
  s->take();
  // The new width counts: 35 characters after the prompt reach the margin.
  std::string text(31, 'q');
  typed(*s, text, text);
  EXPECT_EQ(typed(*s, "q", "q \b"), "q \b");
  EXPECT_TRUE(contains(command(*s, ""), "Unknown command: 'abc" + std::string(32, 'q') + "'."));
}

}  // namespace
