// The built portald on a staged root, in the device namespace of a hotspot,
// answering real clients (curl, openssl s_client and raw sockets) from the
// client namespace, and stopped with SIGTERM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "portald_fixture.h"

namespace {

using namespace portald_test;

// Runs the built daemon as a process and judges it from outside, by exit status, log lines and the
// bytes clients get back. The command-line tests run it to its end; the fixture tests stage NAS
// files, and a certificate where TLS is wanted, before start() and then send requests with curl,
// openssl or raw segments. Daemon and test run side by side, so a log line that may still be on
// its way is awaited with wait_log, and a direct look at the log follows an event that has already
// been seen.
TEST(PortaldCommandLine, UsageAndExitStatus) {
  StagedRoot root;
  for (const char *opt : {"-h", "-x"}) {
    harness::RunOptions o;
    o.root = &root;
    RunResult r = harness::run({harness::built("portald"), opt}, o);
    ASSERT_TRUE(r.exited) << opt;
    // An exit code of -1 reaches the parent as 255, because only its low eight bits are passed on.
    EXPECT_EQ(r.status, 255) << opt;
    EXPECT_NE(r.err.find("Usage: " + harness::built("portald") +
                         " [options]\nOptions:\n  -h\t\t print usage instructions and quit\n  -d\t\t become a daemon\n"
                         "  -v\t\t be verbose - print diagnostic messages\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(PortaldCommandLine, NoNasWithinTwentySecondsEndsWithStatusZero) {
  StagedRoot root;
  harness::RunOptions o;
  o.root = &root;
  // Has to be longer than the daemon's own wait of 22 seconds, or the harness would end the run
  // before the exit under test.
  o.timeout_ms = 60000;
  RunResult r = harness::run({harness::built("portald")}, o);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("[portald] Could not read any NAS with UAM enabled info within 22 seconds\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[portald] Redirect/UAM Server exit\n"), std::string::npos);
}

TEST_F(Portald, RedirectsWithEveryPlaceholderFilled) {
  nas("nas.info", nas_info("http://wrong/"));  // ten characters: ignored
  nas("nas1eth.info", nas_info(kLogin));
  start();
  RunResult r = curl(*net, {"-i", "-H", "Accept-Language: de-CH", "http://10.50.0.1:38080/news/today.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 23), "HTTP/1.0 301 Redirect\r\n") << r.out;
  // The pairs for wanport, sslport and clientproxy are absent: their values are empty, and an
  // empty value takes its whole pair out of the URL.
  EXPECT_EQ(location(r.out),
            "http://10.60.0.2:8080/login?nasifc=ath0&brport=ath0&nasip=10.50.0.1&lanip=10.50.0.1&nasid=hotspot-1"
            "&wanip=192.0.2.1&clientip=10.50.0.2&clientlang=de-CH&lang=de-CH&clientmac=02:00:00:00:00:02"
            "&mac=02:00:00:00:00:02&clienturl=http%3a%2f%2f10.50.0.1%3a38080%2fnews%2ftoday.html"
            "&ourl=http%3a%2f%2f10.50.0.1%3a38080%2fnews%2ftoday.html");
  EXPECT_NE(daemon->log().find("Getting NAS(nas1eth.info) info"), std::string::npos);
  // Checked after an answer has arrived, when the NAS files have been read, so a missing line
  // means the file was passed over.
  EXPECT_EQ(daemon->log().find("Getting NAS(nas.info) info"), std::string::npos);
}

TEST_F(Portald, NasFilesOnOneInterfaceShareItsListener) {
  // Without an AAA interface the NAS interface carries the listener.
  std::string text = nas_info(kLogin);
  // The counts 18 and 22 are the lengths of the searched texts. If nas_info() changes and a text
  // is no longer found, replace throws out_of_range and the test fails instead of running on the
  // wrong setup.
  text.replace(text.find("aaa.1.devname=br0\n"), 18, "");
  text.replace(text.find("aaa.nas.1.devname=ath0"), 22, "aaa.nas.1.devname=br0");
  nas("nas1eth.info", text);
  nas("nas2eth.info", text);
  start();
  // Both files must have been read before the listener count below says anything about sharing.
  EXPECT_TRUE(daemon->wait_log("Getting NAS(nas1eth.info) info"));
  EXPECT_TRUE(daemon->wait_log("Getting NAS(nas2eth.info) info"));
  EXPECT_EQ(count(daemon->log(), "Register listener on"), 1) << daemon->log();
  EXPECT_EQ(count(daemon->log(), "Can not create server socket"), 0) << daemon->log();
  // nasifc now follows the changed devname, while brport is still ath0. Its fallback is the NAS
  // interface, here br0, so ath0 can only come from looking up the client's bridge port.
  EXPECT_NE(location(get({"GET / HTTP/1.0\r\n\r\n"})).find("?nasifc=br0&brport=ath0&"), std::string::npos);
}

TEST_F(Portald, WisprDocumentWhenSmartClientsAreEnabled) {
  nas("nas1eth.info", nas_info(kLogin,
                               "aaa.uam.1.ipass.status=enabled\n"
                               "aaa.uam.1.ipass.loginurl=https://10.60.0.2/wispr?mac=%mac&ip=%clientip\n"
                               "aaa.uam.1.ipass.aborturl=https://10.60.0.2/abort\n"));
  start();
  RunResult r = curl(*net, {"-i", "http://10.50.0.1:38080/"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The status is 302 with the WISPr document and 301 without it.
  EXPECT_EQ(r.out.substr(0, 23), "HTTP/1.0 302 Redirect\r\n") << r.out;
  EXPECT_NE(r.out.find("    <LoginURL>https://10.60.0.2/wispr?mac=02:00:00:00:00:02&ip=10.50.0.2</LoginURL>\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    <AbortLoginURL>https://10.60.0.2/abort</AbortLoginURL>\r\n"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 9), "</html>\r\n");
}

TEST_F(Portald, NasFileAppearingLaterIsFound) {
  start({}, false);
  EXPECT_TRUE(daemon->wait_log("Redirect Server started"));
  // Late enough to miss the first look for NAS files, yet well inside the 22 seconds after which
  // the daemon gives up.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  nas("nas1eth.info.tmp", nas_info(kLogin));
  // The rename puts the finished file in place in one step, so the daemon can't read it half
  // written under its final name.
  ASSERT_EQ(::rename((root / "/tmp/admitd/stats/nas1eth.info.tmp").c_str(),
                     (root / "/tmp/admitd/stats/nas1eth.info").c_str()),
            0);
  EXPECT_TRUE(daemon->wait_log("Register listener on 'br0' port: 38080")) << daemon->log();
  EXPECT_EQ(location(get({"GET / HTTP/1.0\r\n\r\n"})).substr(0, 28), "http://10.60.0.2:8080/login?");
}

TEST_F(Portald, NoConnectionTrackingTableEndsWithStatusZero) {
  // With a valid NAS file present, the exit can't be the one for finding no NAS; the 20 s limit
  // below is also shorter than that 22 s wait.
  nas("nas1eth.info", nas_info(kLogin));
  ::unlink((root / "/proc/net/ip_conntrack").c_str());
  start({}, false);
  EXPECT_EQ(daemon->wait_exit(20000), 0) << daemon->log();
  EXPECT_NE(daemon->log().find("[portald] Redirect/UAM Server exit\n"), std::string::npos);
}

// One raw request, cut into the segments to send. When answered is false the client must get no
// bytes at all.
struct RequestCase {
  const char *name;
  std::vector<std::string> segments;
  bool answered;
  const char *log_line;  // expected in the log, or ""
};

// Builds a header of exactly total bytes by padding X-Fill. The fixed start is 34 bytes, so 4040
// with the blank line takes 4002 fill characters and without it 4004. A total below the fixed
// parts would wrap the unsigned subtraction.
std::string header_of(size_t total, bool with_end) {
  std::string start = "GET /x HTTP/1.1\r\nHost: h\r\nX-Fill: ";
  std::string end = with_end ? "\r\n\r\n" : "\r\n";
  return start + std::string(total - start.size() - end.size(), 'a') + end;
}

// The two 4040-byte headers differ only in the closing blank line, which pins the limit: a header
// complete at that size is answered, one still open is refused.
const RequestCase kRequests[] = {
    {"two_bytes_are_neither_method_nor_tls", {"GE"}, false, "Unknown 2 bytes request (ignored):  47 45 00"},
    {"method_prefix_without_token_end", {"GETX / HTTP/1.0\r\n\r\n"}, false, ""},
    {"header_of_exactly_4040_bytes", {header_of(4040, true)}, true, ""},
    {"header_reaching_4040_without_end", {header_of(4040, false)}, false,
     "HTTP request header(4040) exceeds limit, connection closed."},
    {"header_in_several_segments", {"GET /x HTT", "P/1.1\r\nHost: h\r", "\n\r\n"}, true, ""},
};

TEST_F(Portald, RequestEdgeCases) {
  nas("nas1eth.info", nas_info(kLogin));
  start();
  // Reference answer. The answered cases all ask for /x on host h, so their answers must equal it
  // byte for byte; the X-Fill line must leave no trace.
  std::string whole = get({"GET /x HTTP/1.1\r\nHost: h\r\n\r\n"});
  ASSERT_EQ(whole.substr(0, 23), "HTTP/1.0 301 Redirect\r\n");
  for (const RequestCase &c : kRequests) {
    SCOPED_TRACE(c.name);
    std::string answer = get(c.segments);
    if (c.answered) {
      EXPECT_EQ(answer, whole);
    } else {
      // The same daemon goes on to the next case, so refusing a request must cost only that
      // connection.
      EXPECT_EQ(answer, "");
    }
    if (*c.log_line != '\0') {
      EXPECT_TRUE(daemon->wait_log(c.log_line)) << daemon->log();
    }
  }
}

TEST_F(Portald, ClientTextReachesTheAnswerOnlyEncoded) {
  nas("nas1eth.info", nas_info(kLogin));
  start();
  std::string answer =
      get({"GET /a\"b%c\xc3\xa9 HTTP/1.1\r\nHost: h\"<x>\r\nAccept-Language: \"de\"\xff%0d\rX-Injected: 1\r\n\r\n"});
  ASSERT_EQ(answer.substr(0, 23), "HTTP/1.0 301 Redirect\r\n") << answer;
  std::string url = location(answer);
  // The language value stops at the bare CR, so X-Injected never becomes part of it. The
  // characters %0d that the client typed turn into %250d: their percent sign is encoded, and one
  // decoding gives back the text, not a line end.
  EXPECT_NE(url.find("&clientlang=%22de%22%ff%250d&"), std::string::npos) << url;
  EXPECT_NE(url.find("&clienturl=http%3a%2f%2fh%22%3cx%3e%2fa%22b%25c%c3%a9&"), std::string::npos) << url;
  // Looks for the raw bytes themselves: quotes, angle brackets and the high bytes may appear only
  // as escapes.
  EXPECT_EQ(url.find_first_of("\"<>\xff\xc3"), std::string::npos) << url;
  EXPECT_EQ(answer.find("X-Injected"), std::string::npos);
}

TEST_F(Portald, LongAnswerToASlowReaderArrivesWhole) {
  nas("nas1eth.info", nas_info(kLogin));
  start();
  // Every byte of the path becomes three in two placeholders: an answer far
  // beyond the header buffer, written over many write events.
  std::string request = "GET /" + std::string(3900, '"') + " HTTP/1.0\r\nHost: h\r\n\r\n";
  std::string answer = get({request}, 0, 2048);
  ASSERT_GT(answer.size(), 23000u);
  std::string url = location(answer);
  EXPECT_NE(url.find("&ourl=http%3a%2f%2fh%2f%22%22"), std::string::npos);
  // ourl is the last pair, since the empty clientproxy is dropped, so the URL ends in the path's
  // final quotes.
  EXPECT_EQ(url.substr(url.size() - 9), "%22%22%22");
  EXPECT_EQ(answer.substr(answer.size() - 21), "\r\n\r\n<html>\r\n</html>\r\n");
}

TEST_F(Portald, TlsAndPlainOnOnePort) {
  // Staged before start(), which is when the daemon under test reports whether SSL is enabled.
  certificate();
  nas("nas1eth.info", nas_info(kLogin));
  start();
  EXPECT_TRUE(daemon->wait_log("[portald] SSL is enabled"));
  // -k turns off certificate verification, as curl has no authority that vouches for the test's
  // certificate.
  RunResult r = curl(*net, {"-k", "-i", "https://10.50.0.1:38080/i.html"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(location(r.out).find("&clienturl=https%3a%2f%2f10.50.0.1%3a38080%2fi.html&"), std::string::npos)
      << r.out;
  harness::RunOptions o;
  o.netns = net->client.name();
  o.input = "GET /s.html HTTP/1.0\r\nHost: h\r\n\r\n";
  o.timeout_ms = 30000;
  // -ign_eof keeps s_client reading after its input has ended; otherwise it could leave before the
  // answer arrives.
  RunResult s = harness::run({"/usr/bin/openssl", "s_client", "-connect", "10.50.0.1:38080", "-quiet", "-ign_eof"}, o);
  EXPECT_NE(s.out.find("HTTP/1.0 301 Redirect\r\n"), std::string::npos) << s.out << s.err;
  EXPECT_NE(s.out.find("&clienturl=https%3a%2f%2fh%2fs.html&"), std::string::npos) << s.out;
  // A plain request after two TLS ones shows that the choice is made for each connection, and that
  // the scheme in clienturl follows it.
  RunResult plain = curl(*net, {"-i", "http://10.50.0.1:38080/p.html"});
  EXPECT_NE(plain.out.find("&clienturl=http%3a%2f%2f10.50.0.1%3a38080%2fp.html&"), std::string::npos);
}

TEST_F(Portald, WithoutCertificatePlainWorksAndTlsIsClosed) {
  nas("nas1eth.info", nas_info(kLogin));
  start();
  EXPECT_TRUE(daemon->wait_log("Could not open certificate /etc/persistent/private_key/srv_cnt.p12"));
  RunResult r = curl(*net, {"-k", "https://10.50.0.1:38080/"});
  EXPECT_NE(r.status, 0);
  // Without a certificate the opening bytes of curl's TLS handshake are treated like any unknown
  // request: logged and the connection closed.
  EXPECT_TRUE(daemon->wait_log("bytes request (ignored):  16 03 01")) << daemon->log();
  RunResult plain = curl(*net, {"-i", "http://10.50.0.1:38080/"});
  EXPECT_EQ(plain.out.substr(0, 23), "HTTP/1.0 301 Redirect\r\n");
}

}  // namespace
