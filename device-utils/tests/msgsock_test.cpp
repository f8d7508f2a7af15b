/*
 * Checks the local datagram messaging functions from both ends, with each message framed as a
 * 4-byte length word in host byte order and then the payload. The sending tests call socket_write
 * and compare what a bound Receiver takes off its descriptor with the bytes frame() builds. The
 * reading tests inject raw frames, bad ones included, and pass them through the library's read and
 * extract functions. Paths are given as the library sees them, while direct system calls put
 * test_root() in front to reach the same file. The last test sends from child processes, because
 * the user id of the sender matters there.
 */
#include "helm_msgsock.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The length word is given apart from the payload, so a test can build a frame that lies about its
// size: frame(9, "short") announces 9 bytes and carries 5. The result is 4 + payload.size() bytes
// long.
Bytes frame(uint32_t length_word, const std::string &payload) {
  Bytes b(4 + payload.size());
  std::memcpy(b.data(), &length_word, 4);
  std::memcpy(b.data() + 4, payload.data(), payload.size());
  return b;
}

// A socket path of its own for every use: the process's sender socket stays
// connected to the last path it sent to, also across repeated tests.
std::string fresh(const std::string &fixed) {
  static int n = 0;
  return fixed + "." + std::to_string(++n);
}

// Counts the lines of text that equal line exactly.
int count_lines(const std::string &text, const std::string &line) {
  // Each search goes on behind the last match, so matches do not overlap. line must not be empty,
  // or pos would never move on; callers include the newline in it.
  int n = 0;
  for (size_t pos = 0; (pos = text.find(line, pos)) != std::string::npos; pos += line.size()) ++n;
  return n;
}

// A receiver bound at a fixed path for one test.
class Receiver {
 public:
  // A failed init leaves fd_ negative and does not throw, so tests check fd() before relying on
  // the receiver.
  explicit Receiver(std::string fixed) : fixed_(std::move(fixed)) { fd_ = socket_input_init(fixed_.c_str()); }
  ~Receiver() { socket_input_shutdown(fd_, fixed_.c_str()); }
  // A copy would close the same descriptor and remove the same socket file a second time.
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;
  int fd() const { return fd_; }
  // Puts a new socket at the same path. A sender still connected to the old one does not follow;
  // it has to connect again.
  void restart() {
    socket_input_shutdown(fd_, fixed_.c_str());
    fd_ = socket_input_init(fixed_.c_str());
  }
  // Sends raw bytes to the receiver from a socket of our own.
  void inject(const Bytes &b) const {
    // Goes around socket_write on purpose, which writes a correct length word itself. A separate
    // socket also leaves the library's sender connection as it is.
    int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = test_root() / fixed_;
    std::strcpy(a.sun_path, p.c_str());
    EXPECT_EQ(::sendto(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
              static_cast<ssize_t>(b.size()));
    ::close(s);
  }
  // Takes one datagram without waiting; an empty result means that nothing was queued. The buffer
  // is larger than the longest frame in these tests, 2004 bytes, so a frame is not cut here.
  Bytes take() const {
    Bytes b(4096);
    ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
  }

 private:
  std::string fixed_;
  int fd_ = -1;
};

TEST(MessageSocket, DeliversOneFrameOfLengthPlusFourBytes) {
  const std::string p_deliver = fresh("/tmp/.helm_deliver");
  Receiver rx(p_deliver);
  ASSERT_GE(rx.fd(), 0);
  const std::string payload(192, 'r');
  EXPECT_EQ(socket_write(payload.data(), payload.size(), p_deliver.c_str()), 0);
  EXPECT_EQ(rx.take(), frame(192, payload));
  EXPECT_TRUE(rx.take().empty()) << "one datagram per message";

  // The sender stays connected across calls.
  EXPECT_EQ(socket_write("x", 1, p_deliver.c_str()), 0);
  EXPECT_EQ(rx.take(), frame(1, "x"));
}

TEST(MessageSocket, SocketFileBelongsToItsOwnerOnly) {
  const std::string p_mode = fresh("/tmp/.helm_mode");
  Receiver rx(p_mode);
  ASSERT_GE(rx.fd(), 0);
  struct stat st;
  ASSERT_EQ(::stat((test_root() / p_mode).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Linux asks for write permission on the socket file before it lets a sender in, so 0600 keeps
  // out other users except root. The mask 07777 takes in the special bits too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(MessageSocket, NoReceiverFailsUntilOneIsBound) {
  const std::string path = fresh("/tmp/.helm_late");
  testing::internal::CaptureStderr();
  EXPECT_EQ(socket_write("abc", 3, path.c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Socket write error: "), std::string::npos) << err;
  EXPECT_NE(err.find("Failed writing to socket\n"), std::string::npos) << err;

  // The same path works as soon as a receiver is bound, so the failed call must not leave a state
  // behind that blocks a new connection.
  Receiver rx(path);
  EXPECT_EQ(socket_write("abc", 3, path.c_str()), 0);
  EXPECT_EQ(rx.take(), frame(3, "abc"));
}

TEST(MessageSocket, RestartedReceiverIsFoundOnTheNextCall) {
  const std::string p_restart = fresh("/tmp/.helm_restart");
  Receiver rx(p_restart);
  // This first send makes the connection that the restart then turns stale.
  EXPECT_EQ(socket_write("one", 3, p_restart.c_str()), 0);
  EXPECT_EQ(rx.take(), frame(3, "one"));
  rx.restart();
  ASSERT_GE(rx.fd(), 0);
  // The connected socket still points at the old receiver: this call fails
  // and closes it, the next one connects to the new receiver.
  testing::internal::CaptureStderr();
  EXPECT_EQ(socket_write("two", 3, p_restart.c_str()), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed writing to socket\n"), std::string::npos);
  EXPECT_EQ(socket_write("three", 5, p_restart.c_str()), 0);
  EXPECT_EQ(rx.take(), frame(5, "three"));
}

TEST(MessageSocket, AnotherPathGetsItsOwnConnection) {
  const std::string p_a = fresh("/tmp/.helm_a");
  Receiver a(p_a);
  const std::string p_b = fresh("/tmp/.helm_b");
  Receiver b(p_b);
  EXPECT_EQ(socket_write("to-a", 4, p_a.c_str()), 0);
  // Both receivers are alive, so a sender that kept its first connection would not fail but
  // deliver this message to a.
  EXPECT_EQ(socket_write("to-b", 4, p_b.c_str()), 0);
  EXPECT_EQ(a.take(), frame(4, "to-a"));
  EXPECT_EQ(b.take(), frame(4, "to-b"));
}

TEST(MessageSocket, WrongParametersAreRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(socket_write(nullptr, 3, "/tmp/.helm_x"), -1);
  EXPECT_EQ(socket_write("abc", 0, "/tmp/.helm_x"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // Each refused call prints both lines, so two calls give two of each.
  EXPECT_EQ(count_lines(err, "Wrong parameters\n"), 2) << err;
  EXPECT_EQ(count_lines(err, "Unable create data container for sending data to the socket\n"), 2) << err;
}

TEST(MessageSocket, PathsThatDoNotFitTheAddressAreRefused) {
  // 5 + 120 = 125 characters are more than the 108 bytes of sun_path on Linux, even before the
  // root is put in front. Both functions have to refuse; a shortened path would name another file.
  std::string fixed = "/tmp/" + std::string(120, 'p');
  testing::internal::CaptureStderr();
  EXPECT_EQ(socket_input_init(fixed.c_str()), -1);
  EXPECT_EQ(socket_write("abc", 3, fixed.c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot create '" + fixed + "' UNIX socket."), std::string::npos) << err;
  EXPECT_FALSE(test_root().has(fixed));
}

TEST(MessageSocket, StaleFileAtThePathIsReplaced) {
  // A socket file left behind by a receiver that did not shut down.
  const std::string p_stale = fresh("/tmp/.helm_stale");
  std::string host = test_root() / p_stale;
  int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, host.c_str());
  // bind creates the file and close does not remove it. A plain bind at this path would now fail
  // with "address in use", so socket_input_init has to clear the path first.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ::close(s);
  {
    Receiver rx(p_stale);
    ASSERT_GE(rx.fd(), 0);
    EXPECT_EQ(socket_write("ok", 2, p_stale.c_str()), 0);
    EXPECT_EQ(rx.take(), frame(2, "ok"));
  }
  EXPECT_FALSE(test_root().has(p_stale)) << "shutdown removes the file";

  test_root().write(p_stale, "plain file");
  Receiver rx(p_stale);
  EXPECT_GE(rx.fd(), 0);
}

TEST(MessageSocket, ShutdownWithoutDescriptorOrPathDoesNothing) {
  const std::string p_keep = fresh("/tmp/.helm_keep");
  test_root().write(p_keep, "x");
  socket_input_shutdown(-1, p_keep.c_str());
  EXPECT_TRUE(test_root().has(p_keep));
  int fd = socket_input_init(p_keep.c_str());
  ASSERT_GE(fd, 0);
  // With a null path the file stays. The same descriptor is passed once more below, this time with
  // its path, and then the file goes.
  socket_input_shutdown(fd, nullptr);
  EXPECT_TRUE(test_root().has(p_keep));
  socket_input_shutdown(fd, p_keep.c_str());
  EXPECT_FALSE(test_root().has(p_keep));
}

// ---------------------------------------------------------------- reading frames

TEST(MessageSocketRead, SingleReadNeverBlocks) {
  const std::string p_single = fresh("/tmp/.helm_single");
  Receiver rx(p_single);
  char buf[64];
  testing::internal::CaptureStderr();
  EXPECT_EQ(socket_input_read_single(rx.fd(), buf, sizeof buf), 0);  // nothing queued
  EXPECT_EQ(socket_input_read_single(-1, buf, sizeof buf), 0);
  rx.inject(frame(2, "hi"));
  // The result counts the length word as well: 4 + 2 bytes.
  EXPECT_EQ(socket_input_read_single(rx.fd(), buf, sizeof buf), 6);
  EXPECT_EQ(socket_input_read_single(rx.fd(), buf, 3), 0) << "queue is empty again";
  // Only failures other than "would block" are logged, at the debug level.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// count is the number of bytes said to be received and is independent of the buffer's real size;
// length is compared only when valid is true.
struct ExtractCase {
  const char *name;
  Bytes buffer;
  size_t count;
  bool valid;
  uint32_t length;
};
std::ostream &operator<<(std::ostream &os, const ExtractCase &c) { return os << c.name; }

class Extract : public testing::TestWithParam<ExtractCase> {};

TEST_P(Extract, ChecksTheLengthWord) {
  const ExtractCase &c = GetParam();
  Bytes b = c.buffer;
  // A preset value that no case expects, so a refused frame passes only if the function itself
  // sets length to 0.
  uint32_t length = 12345;
  void *p = socket_input_extract(b.empty() ? nullptr : b.data(), c.count, &length);
  if (c.valid) {
    EXPECT_EQ(p, b.data() + 4);
    EXPECT_EQ(length, c.length);
  } else {
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(length, 0u);
  }
}

// A frame is valid when its length is at least 1 and at most count - 4. With count 7, lengths 2
// and 3 pass and 4 does not. For 0xffffffff a 32-bit length + 4 would wrap to 3 and look small
// enough, so the comparison has to avoid that sum.
INSTANTIATE_TEST_SUITE_P(
    Cases, Extract,
    testing::Values(ExtractCase{"valid", frame(3, "abc"), 7, true, 3},
                    ExtractCase{"shorter_than_received", frame(2, "abc"), 7, true, 2},
                    ExtractCase{"null_buffer", {}, 8, false, 0},
                    ExtractCase{"count_zero", frame(3, "abc"), 0, false, 0},
                    // Fewer than 4 bytes hold no length word: count - 4 must not wrap.
                    ExtractCase{"count_one", frame(1, "a"), 1, false, 0},
                    ExtractCase{"count_three", frame(1, "a"), 3, false, 0},
                    ExtractCase{"header_only", frame(1, "a"), 4, false, 0},
                    ExtractCase{"zero_length", frame(0, "abc"), 7, false, 0},
                    ExtractCase{"longer_than_received", frame(4, "abc"), 7, false, 0},
                    ExtractCase{"huge_length", frame(0xffffffffu, "abc"), 7, false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The handler is a plain function without a context argument, so it can only report through a
// global; tests clear it before they read.
std::vector<std::string> g_handled;

void handle(void *payload, uint32_t length) { g_handled.emplace_back(static_cast<char *>(payload), length); }

// Seven datagrams are queued before one socket_read call. Three reach the handler, in the order
// sent, and each of the other four logs one line without stopping the loop.
TEST(MessageSocketRead, DrainsValidFramesAndReportsCorruptOnes) {
  const std::string p_drain = fresh("/tmp/.helm_drain");
  Receiver rx(p_drain);
  rx.inject(frame(5, "first"));
  rx.inject(frame(0, "zero"));                        // length 0
  rx.inject(frame(9, "short"));                       // longer than received
  rx.inject(Bytes{1, 0});                             // fewer than 4 bytes
  // Of the 2004 bytes sent, 1600 are read, which leaves 1596 behind a length word that says 2000;
  // that mismatch is how the cut shows. The next frame, 4 + 1596 bytes, just fits.
  rx.inject(frame(2000, std::string(2000, 'L')));     // truncated to the 1600-byte buffer
  rx.inject(frame(1596, std::string(1596, 'M')));     // exactly fills the buffer
  rx.inject(frame(3, "last"));                        // the frame says 3: "las"
  g_handled.clear();
  fd_set set;
  FD_ZERO(&set);
  FD_SET(rx.fd(), &set);
  testing::internal::CaptureStderr();
  EXPECT_EQ(socket_read(rx.fd(), &set, handle), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_handled, (std::vector<std::string>{"first", std::string(1596, 'M'), "las"}));
  EXPECT_EQ(count_lines(err, "Corrupted input from socket!!!\n"), 4) << err;
  EXPECT_TRUE(rx.take().empty()) << "drained";
}

TEST(MessageSocketRead, UnmarkedDescriptorIsNotRead) {
  const std::string p_unmarked = fresh("/tmp/.helm_unmarked");
  Receiver rx(p_unmarked);
  rx.inject(frame(1, "q"));
  // The set stays empty, as after a select() that did not report the descriptor, although a frame
  // is waiting.
  fd_set set;
  FD_ZERO(&set);
  g_handled.clear();
  EXPECT_EQ(socket_read(rx.fd(), &set, handle), 0);
  EXPECT_EQ(socket_read(-1, &set, handle), 0);
  EXPECT_TRUE(g_handled.empty());
  EXPECT_EQ(rx.take(), frame(1, "q")) << "still queued";
}

// ---------------------------------------------------------------- other users

TEST(MessageSocketUsers, AnotherUserCannotSendToAReceiversSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a sender as another user";
  // The staged root is private to its maker: let the other user reach its
  // /tmp, so that only the socket file's own mode can keep it out.
  ASSERT_EQ(::chmod(test_root().path().c_str(), 0755), 0);
  // A fixed path will do here: every send comes from a new process, which has no earlier
  // connection.
  Receiver rx("/tmp/.tavo_listen_alarm");
  ASSERT_GE(rx.fd(), 0);
  // Runs helm_probe on the same staged root, as the given user or, with a null uid, as the current
  // one, which is root here. The probe prints the result of the send.
  auto send_as = [](const char *uid, const char *text) {
    std::vector<std::string> argv = {harness::built("helm_probe")};
    if (uid != nullptr) argv.insert(argv.end(), {"as_user", uid});
    argv.insert(argv.end(), {"send", "/tmp/.tavo_listen_alarm", text});
    harness::RunOptions o;
    o.root = &test_root();
    return harness::run(argv, o);
  };

  harness::RunResult other = send_as("65534", "from nobody");
  ASSERT_TRUE(other.exited) << other.err;
  EXPECT_EQ(other.status, 1) << other.out << other.err;
  EXPECT_EQ(other.out, "-1\n");
  EXPECT_NE(other.err.find("Socket write error: Permission denied"), std::string::npos) << other.err;
  EXPECT_TRUE(rx.take().empty());

  // Shows that the path and the receiver work, so the refusal above comes from the user and not
  // from the setup.
  harness::RunResult owner = send_as(nullptr, "from root");
  EXPECT_EQ(owner.status, 0) << owner.err;
  EXPECT_EQ(rx.take(), frame(9, "from root"));

  // The same sender gets through once the file is opened to everyone: the
  // file's mode is what keeps it out.
  ASSERT_EQ(::chmod((test_root() / "/tmp/.tavo_listen_alarm").c_str(), 0666), 0);
  harness::RunResult opened = send_as("65534", "from nobody");
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(rx.take(), frame(11, "from nobody"));
}

}  // namespace
