// The walled garden over the network: proxy-form requests relayed to an HTTP
// server and a TLS server, the redirect for destinations outside it (with
// the original port from the connection-tracking table), and the relay's
// error pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "portald_fixture.h"

namespace {

using namespace portald_test;

// The connection-tracking line of a client connection to dport that the
// firewall diverted to the daemon.
std::string diverted(int client_port, int dport) {
  // The first address pair is the connection as the client opened it, the second the reply
  // direction, so the client port stands first as sport and last as dport. diverted(40022, 3128)
  // gives "sport=40022 dport=3128" and then "sport=38080 dport=40022"; 3128 is the port the
  // redirect is expected to report.
  return "tcp      6 431999 ESTABLISHED src=10.50.0.2 dst=10.80.0.1 sport=" + std::to_string(client_port) +
         " dport=" + std::to_string(dport) + " src=10.50.0.1 dst=10.50.0.2 sport=38080 dport=" +
         std::to_string(client_port) + " [ASSURED] mark=0 use=1\n";
}

// Adds an HTTP server with a single page to the base fixture. The daemon is not started here: each
// test first writes its NAS data and tables and then calls start().
class Relay : public Portald {
 protected:
  void SetUp() override {
    Portald::SetUp();
    // A skip in the base SetUp leaves just that function, so it has to be checked again before the
    // network is used.
    if (IsSkipped()) return;
    root.write("/srv/x", "garden page\n");
    Background::Options o;
    o.netns = net->upstream.name();
    // -u turns off Python's output buffering, so the request lines that tests wait for in web.log
    // are not held back.
    web = std::make_unique<Background>(
        std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "8080", "--bind", kUpstreamAddress,
                                 "--directory", root / "/srv"},
        root / "/web.log", o);
    // The server needs a moment to bind. A fatal failure in SetUp keeps the test body from running
    // against a server that is not there.
    ASSERT_TRUE(wait_port(net->device, kUpstreamAddress, 8080)) << web->log();
  }
  std::unique_ptr<Background> web;
};

TEST_F(Relay, AbsoluteRequestForThePortalIsRelayedAsHttp10) {
  nas("nas1eth.info", nas_info(kLogin));
  start();
  // With -x and an http URL, curl sends the whole URL in its request line, which is the proxy form
  // under test.
  RunResult r = curl(*net, {"-x", "http://10.50.0.1:38080", "http://10.60.0.2:8080/x"});
  EXPECT_EQ(r.out, "garden page\n") << r.err << daemon->log();
  // The server logs the request line it received. Seeing "/x" with HTTP/1.0 proves that the daemon
  // cut the host from the URL and lowered the version before passing the request on.
  EXPECT_TRUE(web->wait_log("\"GET /x HTTP/1.0\" 200")) << web->log();
  EXPECT_TRUE(daemon->wait_log("[portald] Proxying http://10.60.0.2:8080/x"));
}

TEST_F(Relay, ConnectToTheNasWebPortTunnelsTls) {
  make_pem(root.path());
  Background::Options o;
  o.netns = net->device.name();
  // With -www the server answers a request with a status page of its own, whose <pre> tag is what
  // the test looks for.
  Background tls({"/usr/bin/openssl", "s_server", "-accept", "10.50.0.1:443", "-www", "-cert", root / "/cert.pem",
                  "-key", root / "/key.pem"},
                 root / "/tls.log", o);
  ASSERT_TRUE(wait_port(net->device, kNasAddress, 443)) << tls.log();
  nas("nas1eth.info", nas_info(kLogin));
  start();
  // An https URL makes curl send CONNECT to the proxy. -k accepts the certificate made for the
  // test, and -v puts the proxy's reply on standard error, where the next check reads it.
  RunResult r = curl(*net, {"-v", "-k", "-x", "http://10.50.0.1:38080", "https://10.50.0.1/"});
  EXPECT_NE(r.err.find("HTTP/1.0 200 Connection established"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("<pre>"), std::string::npos) << r.out;  // the TLS server's own page
}

TEST_F(Relay, ConnectToAGardenTlsServerThroughOpensslClient) {
  make_pem(root.path());
  Background::Options o;
  o.netns = net->upstream.name();
  Background tls({"/usr/bin/openssl", "s_server", "-accept", "10.60.0.2:4433", "-www", "-cert", root / "/cert.pem",
                  "-key", root / "/key.pem"},
                 root / "/tls.log", o);
  ASSERT_TRUE(wait_port(net->device, kUpstreamAddress, 4433)) << tls.log();
  nas("nas1eth.info", nas_info(kLogin));
  root.write("/sim/nas/list", "1 br0 6 10.60.0.0 255.255.255.0 4433 4433\n");
  start();
  harness::RunOptions ro;
  ro.netns = net->client.name();
  ro.input = "GET / HTTP/1.0\r\n\r\n";
  ro.timeout_ms = 30000;
  // The input ends right after the request. -ign_eof keeps s_client connected until the server has
  // sent its page and closed.
  RunResult r = harness::run({"/usr/bin/openssl", "s_client", "-proxy", "10.50.0.1:38080", "-connect",
                              "10.60.0.2:4433", "-quiet", "-ign_eof"},
                             ro);
  EXPECT_NE(r.out.find("<pre>"), std::string::npos) << r.out << r.err << daemon->log();
  EXPECT_TRUE(daemon->wait_log("[portald] Proxying 10.60.0.2:4433"));
}

TEST_F(Relay, OutsideTheGardenProxyRequestsGetTheRedirectWithTheirOriginalPort) {
  nas("nas1eth.info", nas_info(kLogin));
  // Two client ports with different original ports show that the lookup goes by the client's port:
  // 40022 must give 3128 and 40080 must give 8080.
  root.write("/proc/net/ip_conntrack", diverted(40022, 3128) + diverted(40080, 8080));
  start();
  // The NAS itself, but not one of its web ports.
  std::string ssh = get({"CONNECT 10.50.0.1:22 HTTP/1.1\r\nHost: 10.50.0.1:22\r\n\r\n"}, 40022);
  // The status line with its line end is exactly 23 characters long.
  EXPECT_EQ(ssh.substr(0, 23), "HTTP/1.0 301 Redirect\r\n") << ssh;
  // A CONNECT target has no scheme, so both URL values are the bare host and port with the colon
  // encoded as %3a. The proxy port comes from the tracking entry, not from the target's port 22.
  EXPECT_NE(location(ssh).find("&clienturl=10.50.0.1%3a22&ourl=10.50.0.1%3a22&clientproxy=3128"), std::string::npos)
      << ssh;
  std::string elsewhere = get({"GET http://10.80.0.1/a HTTP/1.1\r\nHost: 10.80.0.1\r\n\r\n"}, 40080);
  EXPECT_NE(location(elsewhere).find("&clienturl=http%3a%2f%2f10.80.0.1%2fa&ourl=http%3a%2f%2f10.80.0.1%2fa"
                                     "&clientproxy=8080"),
            std::string::npos)
      << elsewhere;
  // Without a connection-tracking entry a proxy request gets no answer.
  EXPECT_EQ(get({"GET http://10.80.0.1/a HTTP/1.1\r\nHost: 10.80.0.1\r\n\r\n"}, 40099), "");
}

TEST_F(Relay, NasControlListDecidesTheRestOfTheGarden) {
  // The login page is on port 9999 here, so the login URL does not name port 8080 and the control
  // list has to decide about it.
  nas("nas1eth.info", nas_info("http://10.60.0.2:9999/login"));
  root.write("/proc/net/ip_conntrack", diverted(40100, 8080));
  // UDP entries never match, a port range of 80-80 not port 8080.
  root.write("/sim/nas/list", "1 - 17 10.60.0.2 255.255.255.255 0 0\n1 - 6 10.60.0.2 255.255.255.255 80 80\n");
  start();
  std::string refused = get({"GET http://10.60.0.2:8080/x HTTP/1.1\r\nHost: h\r\n\r\n"}, 40100);
  EXPECT_EQ(refused.substr(0, 23), "HTTP/1.0 301 Redirect\r\n") << refused;
  // 150 entries, the last one opening port 8080: two requests fetch them.
  std::string list;
  for (int i = 0; i < 149; ++i) list += "1 - 6 10.9." + std::to_string(i) + ".1 255.255.255.255 0 0\n";
  list += "1 - 6 10.60.0.2 255.255.255.255 8080 8080\n";
  root.write("/sim/nas/list", list);
  ::unlink((root / "/sim/nas/calls").c_str());
  // The daemon keeps running while the list changes, so this also shows that the new list takes
  // effect without a restart.
  RunResult r = curl(*net, {"-x", "http://10.50.0.1:38080", "http://10.60.0.2:8080/x"});
  EXPECT_EQ(r.out, "garden page\n") << daemon->log();
  // The first call's 100 is short of the 150 entries, and the second call's 400 covers them.
  EXPECT_EQ(root.read("/sim/nas/calls"), "100\n400\n");
}

TEST_F(Relay, ErrorPages) {
  nas("nas1eth.info", nas_info(kLogin));
  root.write("/sim/nas/list", "1 - 6 10.60.0.2 255.255.255.255 9 9\n");  // nothing listens there
  start();
  std::string refused = get({"GET http://10.60.0.2:9/ HTTP/1.1\r\nHost: h\r\n\r\n"});
  // rfind with position 0 tests for a prefix. It stops before the date, which differs from run to
  // run; the next check picks up after it.
  EXPECT_EQ(refused.rfind("HTTP/1.0 503 Service Unavailable\r\nServer: [portald_proxy]\r\nDate: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<HTML><HEAD><TITLE>503 Service "
                         "Unavailable</TITLE></HEAD>\n<BODY BGCOLOR=\"#cc9999\"><H4>503 Service Unavailable</H4>"
                         "Connection refused.\n</BODY></HTML>\n"),
            std::string::npos)
      << refused;
  // The request stops without a line end or the blank line that closes the headers, so it is
  // answered with an error page instead of the garden page.
  std::string unended = get({"GET http://10.60.0.2:8080/x HTTP/1.1"});
  EXPECT_EQ(unended.rfind("HTTP/1.0 500 Internal error\r\nServer: [portald_proxy]\r\nDate: ", 0), 0u) << unended;
  EXPECT_NE(unended.find("<H4>500 Internal error</H4>Unable to modify HTTP headers.\n"), std::string::npos);
}

}  // namespace
