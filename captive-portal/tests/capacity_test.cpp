// The daemon under load: the throttle at 600 connections, the restart after
// 3000 that keeps its listener, and running out of descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "portald_fixture.h"

namespace {

using namespace portald_test;

void raise_own_fd_limit(rlim_t want) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST_F(Portald, ListenerOutAtSixHundredBackAtThreeNinetyNine) {
  raise_own_fd_limit(4096);
  nas("nas1eth.info", nas_info(kLogin));
  Background::Options o;
  o.nofile = 4096;
  start(o);
  std::vector<int> held;
  for (int i = 0; i < 600; ++i) {
    int fd = connect_from(net->client, kNasAddress, 38080);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
  }
  ASSERT_TRUE(daemon->wait_log("throttling ....")) << daemon->log().substr(0, 2000);
  // The next client waits in the backlog while the listener is out.
  int waiting = connect_from(net->client, kNasAddress, 38080);
  ASSERT_GE(waiting, 0);
  std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(waiting, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  for (int i = 0; i < 200; ++i) close(held[static_cast<size_t>(i)]);  // 400 left: still throttled
  EXPECT_TRUE(daemon->wait_log("Total 400 connections on the list.")) << daemon->log().substr(0, 2000);
  EXPECT_EQ(count(daemon->log(), "accepting connection, throtling is over ..."), 0);
  close(held[200]);  // 399
  EXPECT_TRUE(daemon->wait_log("accepting connection, throtling is over ..."));
  EXPECT_EQ(read_all(waiting).substr(0, 23), "HTTP/1.0 301 Redirect\r\n");
  close(waiting);
  for (size_t i = 201; i < held.size(); ++i) close(held[i]);
}

TEST_F(Portald, RestartAfterThreeThousandKeepsPidListenerAndClients) {
  // Two NAS files on one AAA interface share its socket; the program is
  // started by its bare name, as through PATH.
  nas("nas1eth.info", nas_info(kLogin));
  nas("nas2eth.info", nas_info(kLogin));
  Background::Options o;
  o.argv0 = "portald";
  Background &d = start(o);
  pid_t pid = d.pid();
  for (int i = 0; i < 3000; ++i) {
    std::string answer = get({"GET / HTTP/1.0\r\n\r\n"});
    ASSERT_EQ(answer.substr(0, 23), "HTTP/1.0 301 Redirect\r\n") << i;
  }
  // Clients keep being answered while the program image changes.
  int answered = 0;
  while (count(d.log(), "Redirect Server started") < 2 && answered < 2000) {
    std::string answer = get({"GET / HTTP/1.0\r\n\r\n"});
    ASSERT_EQ(answer.substr(0, 23), "HTTP/1.0 301 Redirect\r\n") << answered << d.log().substr(d.log().size() - 2000);
    ++answered;
  }
  ASSERT_TRUE(d.wait_log("Redirect Server started", 2)) << d.log().substr(d.log().size() - 2000);
  EXPECT_TRUE(d.wait_log("Register listener on 'br0' port: 38080", 1));
  EXPECT_TRUE(d.wait_log("listen fd:", 1)) << d.log().substr(d.log().size() - 2000);
  EXPECT_NE(d.log().find(", interface:'br0'."), std::string::npos);
  EXPECT_EQ(count(d.log(), "Register listener on"), 1);  // adopted, not bound again
  EXPECT_EQ(d.log().find("BUG: restarted failed"), std::string::npos);
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.pid(), pid);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get({"GET / HTTP/1.0\r\n\r\n"}).substr(0, 23), "HTTP/1.0 301 Redirect\r\n");
}

TEST_F(Portald, OutOfDescriptorsTakesTheListenerOutInsteadOfSpinning) {
  raise_own_fd_limit(4096);
  nas("nas1eth.info", nas_info(kLogin));
  Background::Options o;
  o.nofile = 24;
  start(o);
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_from(net->client, kNasAddress, 38080);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  ASSERT_TRUE(daemon->wait_log("Accept failed.")) << daemon->log();
  // A listener left in the loop would log this line without end; out of
  // the loop it comes back only with the entry's timer, every 2 s.
  EXPECT_TRUE(daemon->wait_log("Total ", 2));
  EXPECT_LT(count(daemon->log(), "Accept failed."), 10);
  for (int fd : held) close(fd);
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = get({"GET / HTTP/1.0\r\n\r\n"}).substr(0, 23) == "HTTP/1.0 301 Redirect\r\n";
    if (!served) usleep(100000);
  }
  EXPECT_TRUE(served) << daemon->log();
}

}  // namespace
