// The built daemon in a network namespace of its own: eth0 leads to a peer
// namespace holding the management server (Python's standard library, HTTP
// and HTTPS with certificates made here), ath0 is a veth declared to the
// simulated radio, Debian's snmpd answers on 127.0.0.1:161, and the test
// plays the alert daemon on the two local sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "alarm_records.h"
#include "harness/harness.h"
#include "harness/snmpd.h"
#include "image_builder.h"

namespace {

using harness::NetNamespace;
using harness::Process;
using harness::StagedRoot;

const char *kChecksum = "0123456789abcdef0123456789abcdef";

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {  // the server reads the body back as latin-1
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string sh(const std::string &cmd) {
  harness::RunResult r = harness::run({"/bin/sh", "-c", cmd});
  EXPECT_TRUE(r.exited && r.status == 0) << cmd << "\n" << r.err;
  return r.out;
}

// Throwaway certificates: a CA whose certificate the staged root trusts, the
// server's (its address and name), one of an unknown CA, one for another name.
struct Certificates {
  explicit Certificates(const std::string &dir) : dir(dir) {
    std::string d = "'" + dir + "'";
    sh("cd " + d +
       " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca 2>/dev/null"
       " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=other"
       " 2>/dev/null");
    make("server", "ca", "IP:10.9.0.1,DNS:server.test");
    make("unknown", "other-ca", "IP:10.9.0.1");
    make("wrongname", "ca", "DNS:other.test");
  }
  void make(const std::string &name, const std::string &ca, const std::string &san) {
    sh("cd '" + dir + "' && openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
       ".csr -subj /CN=" + name + " 2>/dev/null && printf 'subjectAltName=" + san + "\\n' > " + name +
       ".ext && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
       name + ".pem -days 2 -extfile " + name + ".ext 2>/dev/null");
  }
  std::string dir;
};

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    root = std::make_unique<StagedRoot>();
    dev = std::make_unique<NetNamespace>();
    srv = std::make_unique<NetNamespace>();
    dev->veth("eth0", "peer0", srv.get());
    dev->mac("eth0", "02:AA:BB:CC:DD:01");
    dev->address("eth0", "10.9.0.2/24");
    srv->address("peer0", "10.9.0.1/24");
    dev->ip({"route", "add", "default", "via", "10.9.0.1"});
    dev->veth("ath0", "athpeer");
    // ath0's flags are the veth's own in this namespace.
    std::string state = root->read("/sim/radio/state");
    state.erase(state.find("ath0.ifflags="), state.find('\n', state.find("ath0.ifflags=")) + 1 - state.find("ath0.ifflags="));
    root->write("/sim/radio/state", state);
    root->add_standin("/sbin/tessera");
    root->write("/var/record/tessera.out", std::string(kChecksum) + "\n");
    root->write("/tmp/system.cfg",
                "snmpd.status=true\nsnmpd.rocommunity=t3st-r0\nsnmpd.name=device one\n"
                "device.coords.latitude=46.5\ndevice.coords.longitude=6\"6\n");
    work = root->path() + "/.server";
    ::mkdir(work.c_str(), 0755);
    respond(200, "<reply/>");
  }
  void TearDown() override {
    if (agent) {
      agent->signal(SIGTERM);
      agent->wait(10000);
    }
    agent.reset();
    server.reset();
    snmpd.reset();
    dev.reset();
    srv.reset();
    root.reset();
  }

  void config(const std::string &url, const std::string &extra = "") {
    // The first of two equal keys wins: the test's own come first.
    root->write("/etc/qruxd.conf", extra + "qrux.heartbeat.url=" + url +
                                       "\nqrux.connection.timeout=6\nqrux.device.name=dev <&> one\n"
                                       "snmpd.status=true\nsnmpd.rocommunity=t3st-r0\n");
  }
  void start_server(bool tls = false, const std::string &cert = "server") {
    std::vector<std::string> argv = {"/usr/bin/python3", harness::source_dir() + "/management-agent/tests/mgmt_server.py",
                                     work, "10.9.0.1", tls ? "8443" : "8080"};
    if (tls) {
      certs = std::make_unique<Certificates>(work);
      argv.push_back(work + "/" + cert + ".pem");
      argv.push_back(work + "/" + cert + ".key");
      ::mkdir((root->path() + "/etc/ssl").c_str(), 0755);
      ::mkdir((root->path() + "/etc/ssl/certs").c_str(), 0755);
      root->write("/etc/ssl/certs/ca-certificates.crt", harness::read_file(work + "/ca.pem"));
    }
    harness::RunOptions o;
    o.netns = srv->name();
    server = std::make_unique<Process>(argv, o);
    ASSERT_TRUE(harness::eventually([&] { return harness::exists(work + "/ready") || !server->running(); }, 30000));
    ASSERT_TRUE(server->running()) << server->err();
  }
  void start_snmpd() {
    snmpd = std::make_unique<harness::SnmpdPeer>("udp:127.0.0.1:161",
                                                 "rocommunity t3st-r0 127.0.0.1\n"
                                                 "sysContact Me <me@example.org>\n",
                                                 dev->name());
  }
  void start_agent() {
    harness::RunOptions o;
    o.root = root.get();
    o.netns = dev->name();
    agent = std::make_unique<Process>(std::vector<std::string>{harness::built("qruxd"), "-f", "-v"}, o);
  }
  void respond(int status, const std::string &body, double delay = 0, const std::string &headers = "{}",
               const std::string &name = "response.json") {
    harness::write_file(work + "/response.json.tmp", "{\"status\": " + std::to_string(status) + ", \"body\": " +
                                                         json_string(body) + ", \"delay\": " + std::to_string(delay) +
                                                         ", \"headers\": " + headers + "}");
    ::rename((work + "/response.json.tmp").c_str(), (work + "/" + name).c_str());
  }
  bool requests(int n, int timeout_ms = 40000) {
    return harness::eventually([&] { return harness::exists(work + "/req." + std::to_string(n) + ".head"); },
                               timeout_ms);
  }
  std::string body(int n) { return harness::read_file(work + "/req." + std::to_string(n) + ".body"); }
  std::string head(int n) { return harness::read_file(work + "/req." + std::to_string(n) + ".head"); }
  bool logged(const std::string &text, int timeout_ms = 40000) {
    return harness::eventually([&] { return agent->err().find(text) != std::string::npos; }, timeout_ms);
  }

  std::unique_ptr<StagedRoot> root;
  std::unique_ptr<NetNamespace> dev, srv;
  std::unique_ptr<Process> server, agent;
  std::unique_ptr<harness::SnmpdPeer> snmpd;
  std::unique_ptr<Certificates> certs;
  std::string work;
};

// The test's side of the alert daemon: the subscription socket it binds.
class AlertPeer {
 public:
  explicit AlertPeer(const StagedRoot &root) : path_(root / "/tmp/.tavo_listen_alarm") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  }
  ~AlertPeer() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::vector<subscription_record> records() {
    unsigned char buf[1000];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 4) break;
      uint32_t len;
      std::memcpy(&len, buf, 4);
      subscription_record r{};
      EXPECT_EQ(subscription_record_decode(buf + 4, static_cast<size_t>(n - 4), &r), 0);
      EXPECT_EQ(len, 192u);
      got_.push_back(r);
    }
    return got_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<subscription_record> got_;
};

void send_alarm(const StagedRoot &root, const alarm_record &rec) {
  uint8_t frame[4 + ALARM_RECORD_SIZE];
  uint32_t len = ALARM_RECORD_SIZE;
  std::memcpy(frame, &len, 4);
  alarm_record_encode(&rec, frame + 4);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = root / "/tmp/.tavo_send_alarm";
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
            static_cast<ssize_t>(sizeof frame));
  ::close(fd);
}

TEST_F(Agent, PostsTheDocumentAndFollowsTheReply) {
  config("http://10.9.0.1:8080/hb");
  start_server();
  start_snmpd();
  AlertPeer peer(*root);
  respond(200,
          "<reply><requested-statistics><stat id=\"contact\" oid=\".1.3.6.1.2.1.1.4.0\"/>"
          "<stat id=\"ap\" oid=\"qrux.wcl.3.$(ath0)\"/></requested-statistics>"
          "<requested-alarms><alarm id=\"5\" name=\"link\" threshold=\"-70\" op=\"below\" ifname=\"ath0\"/>"
          "<alarm id=\"6\" name=\"rx\" oid=\".1.3.6.1.2.1.2.2.1.10.$if_index(eth0)\"/></requested-alarms>"
          "<heartbeat-interval>2</heartbeat-interval></reply>",
          0, "{\"Content-Type\": \"text/xml\"}");
  start_agent();
  ASSERT_TRUE(requests(1)) << agent->err();

  // The request: a POST with the agent's user agent and the client's default
  // content type; the body is the heartbeat document.
  std::string h = head(1);
  EXPECT_EQ(h.rfind("POST /hb\n", 0), 0u) << h;
  EXPECT_NE(h.find("User-Agent: qrux-agent/1.0\n"), std::string::npos) << h;
  EXPECT_NE(h.find("Content-Type: application/x-www-form-urlencoded\n"), std::string::npos) << h;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(body(1).c_str())) << body(1);
  pugi::xml_node hb = doc.child("heartbeat");
  EXPECT_STREQ(hb.attribute("version").value(), "2");
  EXPECT_STREQ(hb.child_value("counter"), "1");
  EXPECT_STREQ(hb.child_value("mac-address"), "02:AA:BB:CC:DD:01");
  EXPECT_STREQ(hb.child_value("ip-address"), "10.9.0.2");
  EXPECT_STREQ(hb.child_value("serial-number"), "0000000000000000");
  EXPECT_STREQ(hb.child_value("device-name"), "dev <&> one");
  EXPECT_STREQ(hb.child_value("config-MD5"), kChecksum);
  EXPECT_STREQ(hb.child("coordinates").attribute("longitude").value(), "6\"6");
  EXPECT_STREQ(hb.child("coordinates").attribute("latitude").value(), "46.5");
  pugi::xml_node eth = hb.child("topology").find_child_by_attribute("interface", "name", "eth0");
  EXPECT_STREQ(eth.attribute("type").value(), "ethernet");
  pugi::xml_node ath = hb.child("topology").find_child_by_attribute("interface", "name", "ath0");
  EXPECT_STREQ(ath.attribute("type").value(), "wireless");
  EXPECT_STREQ(ath.child("data").child_value(), "39");  // level 200 - noise 161
  EXPECT_TRUE(hb.child("alarms"));
  EXPECT_TRUE(hb.child("statistics"));  // a regular heartbeat: an empty block at first

  // After the heartbeat: hello, the two subscriptions in reply order, byebye.
  ASSERT_TRUE(harness::eventually([&] { return peer.records().size() >= 4; })) << agent->err();
  std::vector<subscription_record> subs = peer.records();
  EXPECT_STREQ(subs[0].name, "hello");
  EXPECT_EQ(subs[1].id, 5);
  EXPECT_EQ(subs[1].op, 1);
  EXPECT_EQ(subs[1].threshold, -70);
  EXPECT_STREQ(subs[1].ifname, "ath0");
  EXPECT_EQ(subs[2].id, 6);
  EXPECT_STREQ(subs[2].oid, ".1.3.6.1.2.1.2.2.1.10.$if_index(eth0)");
  EXPECT_STREQ(subs[3].name, "byebye");

  // The next regular heartbeat carries the statistics, escaped.
  ASSERT_TRUE(requests(2)) << agent->err();
  ASSERT_TRUE(doc.load_string(body(2).c_str())) << body(2);
  pugi::xml_node stats = doc.child("heartbeat").child("statistics");
  EXPECT_STREQ(stats.find_child_by_attribute("stat", "id", "ap").child_value(), "00 15 6D 10 20 30 ");
  EXPECT_NE(std::string(stats.find_child_by_attribute("stat", "id", "contact").child_value()).find("Me <me@example.org>"),
            std::string::npos)
      << body(2);

  // An alarm from the alert daemon brings a heartbeat at once with its line,
  // and without statistics; the accepted post removes the alarms file.
  int before = 2;
  while (harness::exists(work + "/req." + std::to_string(before + 1) + ".head")) ++before;
  alarm_record rec{};
  rec.id = 5;
  std::strcpy(rec.name, "link");
  std::strcpy(rec.ifname, "ath0");
  rec.value = -75;
  rec.status = 1;
  rec.timestamp = 1700000000;
  send_alarm(*root, rec);
  ASSERT_TRUE(harness::eventually([&] {
    for (int n = before + 1; harness::exists(work + "/req." + std::to_string(n) + ".body"); ++n)
      if (body(n).find("<alarm id=\"5\"") != std::string::npos) return true;
    return false;
  }));
  int n = before + 1;
  while (body(n).find("<alarm id=\"5\"") == std::string::npos) ++n;
  EXPECT_NE(body(n).find("\t\t<alarm id=\"5\" threshold=\"-70\" value=\"-75\" timestamp=\"1700000000\" ifname=\"ath0\" "
                         "status=\"active\"/>\n"),
            std::string::npos);
  EXPECT_EQ(body(n).find("<statistics>"), std::string::npos);
  EXPECT_TRUE(harness::eventually([&] { return !root->has("/tmp/qrux/alarms"); }));

  // An alarm for a subscription that does not exist is refused.
  rec.id = 99;
  send_alarm(*root, rec);
  EXPECT_TRUE(logged("alert was not subscribed in klaxd\n"));

  EXPECT_TRUE(root->has("/tmp/.tavo_send_alarm"));
  agent->signal(SIGTERM);
  ASSERT_TRUE(agent->wait(10000));
  EXPECT_EQ(agent->result().status, 255);
  EXPECT_FALSE(root->has("/tmp/.tavo_send_alarm"));
  EXPECT_FALSE(root->has("/tmp/qrux/optional"));
}

struct TransferCase {
  const char *name;
  int status;
  std::string log;   // "" for a success
  bool reply_kept;   // the reply file holds headers and body
};

class Transfers : public Agent, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(Transfers, Responses) {
  const TransferCase &c = GetParam();
  config("http://10.9.0.1:8080/hb");
  start_server();
  ::mkdir((root->path() + "/tmp/qrux").c_str(), 0644);
  root->write("/tmp/qrux/alarms", "\t\t<alarm id=\"1\"/>\n");
  respond(c.status, "<reply><heartbeat-interval>3600</heartbeat-interval></reply>", 0,
          c.status == 302 ? "{\"Location\": \"http://10.9.0.1:8080/elsewhere\"}" : "{}");
  start_agent();
  ASSERT_TRUE(requests(1)) << agent->err();
  ASSERT_TRUE(logged("Wait for new heartbeat\n")) << agent->err();
  EXPECT_FALSE(harness::exists(work + "/req.2.head"));  // a redirect is not followed
  EXPECT_NE(body(1).find("<alarm id=\"1\"/>"), std::string::npos);
  if (c.log.empty()) {
    EXPECT_FALSE(root->has("/tmp/qrux/alarms"));
    std::string reply = root->read("/tmp/qrux/last-heartbeat-reply");
    EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << reply;
    EXPECT_NE(reply.find("<reply><heartbeat-interval>3600</heartbeat-interval></reply>"), std::string::npos);
  } else {
    EXPECT_TRUE(root->has("/tmp/qrux/alarms"));
    EXPECT_FALSE(root->has("/tmp/qrux/last-heartbeat-reply"));
    EXPECT_NE(agent->err().find(c.log), std::string::npos) << agent->err();
    EXPECT_NE(agent->err().find("Heartbeat file posting has failed.\n"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, Transfers,
                         ::testing::Values(TransferCase{"Ok", 200, "", true}, TransferCase{"Redirect", 302, "", true},
                                           TransferCase{"NotFound", 404, "HTTP/1.x request failed, error: '", false},
                                           TransferCase{"ServerError", 500, "HTTP/1.x request failed, error: '", false}),
                         [](const ::testing::TestParamInfo<TransferCase> &i) { return std::string(i.param.name); });

TEST_F(Agent, AnUnreachableServerOrAnEmptyUrlFails) {
  for (const char *url : {"http://10.9.0.7:8080/hb", ""}) {
    SCOPED_TRACE(url);
    config(url, "qrux.connection.timeout=3\n");
    start_agent();
    ASSERT_TRUE(logged("Heartbeat file posting has failed.\n", 60000)) << agent->err();
    EXPECT_NE(agent->err().find("HTTP/1.x request failed, error: '"), std::string::npos);
    agent->signal(SIGTERM);
    ASSERT_TRUE(agent->wait(10000));
  }
}

struct TlsCase {
  const char *name;
  const char *cert;
  bool ok;
};

class Tls : public Agent, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(Tls, TheServerIsVerifiedAgainstTheStagedBundle) {
  const TlsCase &c = GetParam();
  config("https://10.9.0.1:8443/hb");
  start_server(true, c.cert);
  start_agent();
  if (c.ok) {
    ASSERT_TRUE(requests(1)) << agent->err();
    ASSERT_TRUE(logged("Wait for new heartbeat\n"));
    EXPECT_EQ(agent->err().find("Heartbeat file posting has failed."), std::string::npos) << agent->err();
  } else {
    ASSERT_TRUE(logged("Heartbeat file posting has failed.\n")) << agent->err();
    EXPECT_NE(agent->err().find("HTTP/1.x request failed, error: '"), std::string::npos);
    EXPECT_FALSE(harness::exists(work + "/req.1.head"));
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, Tls,
                         ::testing::Values(TlsCase{"StagedCa", "server", true}, TlsCase{"UnknownCa", "unknown", false},
                                           TlsCase{"OtherName", "wrongname", false}),
                         [](const ::testing::TestParamInfo<TlsCase> &i) { return std::string(i.param.name); });

TEST_F(Agent, SigtermDuringASlowReplyAbandonsIt) {
  config("http://10.9.0.1:8080/hb", "qrux.connection.timeout=600\n");
  start_server();
  respond(200, "<reply/>", 300);
  start_agent();
  ASSERT_TRUE(requests(1)) << agent->err();
  agent->signal(SIGTERM);
  ASSERT_TRUE(agent->wait(10000));
  EXPECT_EQ(agent->result().status, 255);
  EXPECT_NE(agent->err().find("qrux agent shutting down...\n"), std::string::npos);
}

TEST_F(Agent, AnnouncementsAreReportedAlsoDuringATransfer) {
  config("http://10.9.0.1:8080/hb", "qrux.connection.timeout=600\n");
  start_server();
  respond(200, "<reply/>", 300);  // the first transfer hangs: announcements are read meanwhile
  start_agent();
  ASSERT_TRUE(requests(1)) << agent->err();
  ASSERT_TRUE(logged("Multicast socket is bound on 'eth0' interface.\n"));
  auto send = [&](const char *group, int port, const std::vector<uint8_t> &bytes) {
    NetNamespace::Entered in(*srv);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    in_addr itf{};
    inet_pton(AF_INET, "10.9.0.1", &itf);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, group, &to.sin_addr);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ::close(fd);
  };
  auto count = [&](const std::string &line) {
    std::string err = agent->err();
    size_t n = 0;
    for (size_t p = err.find(line); p != std::string::npos; p = err.find(line, p + 1)) ++n;
    return n;
  };
  // Another port and another group do not reach the socket; then exactly 4
  // bytes of magic are invalid, magic plus one byte is an announcement.
  send("224.0.6.128", 45145, {0x33, 0xC6, 0xD8, 0x89, 1});
  send("224.0.6.129", 45144, {0x33, 0xC6, 0xD8, 0x89, 1});
  send("224.0.6.128", 45144, {0x33, 0xC6, 0xD8, 0x89});
  ASSERT_TRUE(logged("Got an invalid qrux multicast message.\n"));
  send("224.0.6.128", 45144, {0x33, 0xC6, 0xD8, 0x89, 1});
  ASSERT_TRUE(logged("Got qrux is multicasting URL.\n"));
  EXPECT_EQ(count("Got qrux is multicasting URL.\n"), 1u);
  EXPECT_EQ(count("Got an invalid qrux multicast message.\n"), 1u);
}

TEST_F(Agent, WithoutAnAddressOnTheDefaultRouteInterfaceThereIsNoListener) {
  dev->ip({"address", "flush", "dev", "eth0"});
  config("http://10.9.0.1:8080/hb");
  start_agent();
  ASSERT_TRUE(logged("Multicast discovery is not enabled.\n")) << agent->err();
  EXPECT_NE(agent->err().find("Cannot get an IP address for 'eth0' interface.\n"), std::string::npos);
}

// ---------------------------------------------------------------- the server's tasks

struct TaskResult {
  std::string id, status, type, text;
  int request = 0;  // the heartbeat that carried it
};

class Tasks : public Agent {
 protected:
  void SetUp() override {
    Agent::SetUp();
    if (IsSkipped()) return;
    root->add_standin("/sbin/flashup");
    config("http://10.9.0.1:8080/hb");
    start_server();
  }
  // Replies once with the task, then with an empty reply; the first
  // heartbeat that carries a task result gives it.
  TaskResult run(const std::string &task, int after_status = 200) {
    respond(200, "<reply>" + task + "<heartbeat-interval>3600</heartbeat-interval></reply>");
    start_agent();
    EXPECT_TRUE(requests(1)) << agent->err();
    respond(after_status, "<reply/>");
    TaskResult r;
    bool found = harness::eventually(
        [&] {
          for (int n = 2; harness::exists(work + "/req." + std::to_string(n) + ".body"); ++n) {
            if (body(n).find("<task-result") == std::string::npos) continue;
            pugi::xml_document doc;
            doc.load_string(body(n).c_str());
            pugi::xml_node t = doc.child("heartbeat").child("task-result");
            r = {t.attribute("id").value(), t.attribute("status").value(), t.attribute("type").value(),
                 t.child_value(), n};
            return true;
          }
          return false;
        },
        60000);
    EXPECT_TRUE(found) << agent->err();
    return r;
  }
  std::vector<std::vector<std::string>> calls(const std::string &name) { return root->calls(name); }
  bool called_with(const std::string &name, const std::string &arg) {
    for (const auto &c : calls(name))
      if (c.size() > 1 && c[1] == arg) return true;
    return false;
  }
};

TEST_F(Tasks, ConfigUploadSendsWhatTheManagerPrints) {
  TaskResult r = run("<task type=\"config-upload\" id=\"u&amp;1\"/>");
  EXPECT_EQ(r.id, "u&1");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.type, "config-upload");
  EXPECT_EQ(r.text, sh(std::string("printf '%s\\n' ") + kChecksum + " | base64 -w0"));
  EXPECT_TRUE(called_with("tessera", "-r"));
  EXPECT_FALSE(root->has("/tmp/qrux/qrux-config-fetch-tmp"));
}

TEST_F(Tasks, ConfigUploadOfNothingFails) {
  ::unlink((*root / "/var/record/tessera.out").c_str());
  TaskResult r = run("<task type=\"config-upload\" id=\"2\"/>");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.text, "Failed configuration read from flash");
}

TEST_F(Tasks, ConfigDownloadRunsTheManagerOnTheDecodedFile) {
  // A script in place of the manager keeps the file it was given.
  root->write("/sbin/tessera",
              "#!/bin/sh\n[ \"$1\" = -o ] && cp \"$2\" \"$DEVICE_ROOT/var/record/applied\"\necho " +
                  std::string(kChecksum) + "\n",
              0755);
  TaskResult r = run("<task type=\"config-download\" id=\"3\">" + sh("printf 'a.b=1\\nc=\"d\"\\n' | base64 -w 8") +
                     "</task>");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(root->read("/var/record/applied"), "a.b=1\nc=\"d\"\n");
  EXPECT_FALSE(root->has("/tmp/qrux/qrux-config-apply-tmp"));
  // The configuration's text never reaches the log: only its length.
  EXPECT_NE(agent->err().find("Got task: task_id: 3 data_in "), std::string::npos);
  EXPECT_EQ(agent->err().find("YS5iPTEK"), std::string::npos);
}

TEST_F(Tasks, ConfigDownloadOfBadBase64NeverRunsTheManager) {
  TaskResult r = run("<task type=\"config-download\" id=\"4\">Zm9vY</task>");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.text, "Failed configuration write to flash");
  EXPECT_FALSE(called_with("tessera", "-o"));
  EXPECT_NE(agent->err().find("Failed decoding from base64\n"), std::string::npos);
}

TEST_F(Tasks, FirmwareDownloadOfAValidImageKeepsIt) {
  respond(200, std::string("IMAGE\0BYTES", 11), 0, "{}", "response.image.bin.json");
  TaskResult r = run("<task type=\"firmware-download\" id=\"5\">http://10.9.0.1:8080/image.bin</task>");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.text, "Uploaded");
  EXPECT_EQ(root->read("/tmp/flashup.bin"), std::string("IMAGE\0BYTES", 11));
  EXPECT_TRUE(called_with("flashup", "-c"));
}

TEST_F(Tasks, FirmwareDownloadOfAnInvalidImageDeletesIt) {
  root->write("/var/record/flashup.rc", "1");
  TaskResult r = run("<task type=\"firmware-download\" id=\"6\">http://10.9.0.1:8080/image.bin</task>");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.text, "Firmware is corrupted or invalid");
  EXPECT_FALSE(root->has("/tmp/flashup.bin"));
}

TEST_F(Tasks, FirmwareDownloadFailures) {
  // A 404, and a URL of a protocol other than HTTP(S).
  respond(404, "no", 0, "{}", "response.image.bin.json");
  TaskResult r = run("<task type=\"firmware-download\" id=\"7\">http://u:secret@10.9.0.1:8080/image.bin</task>");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.text, "Failed firmware downloading");
  EXPECT_NE(agent->err().find("HTTP response: 404, something else then 2xx/3xx.\n"), std::string::npos)
      << agent->err();
  EXPECT_NE(agent->err().find("Failed firmware downloading. url = http://10.9.0.1:8080/image.bin\n"),
            std::string::npos);
  EXPECT_EQ(agent->err().find("secret"), std::string::npos);
  EXPECT_FALSE(root->has("/tmp/flashup.bin"));
  EXPECT_FALSE(called_with("flashup", "-c"));
}

TEST_F(Tasks, AStalledDownloadEndsAfterTheConnectionLimit) {
  config("http://10.9.0.1:8080/hb", "qrux.connection.timeout=2\n");
  respond(200, "late", 120, "{}", "response.image.bin.json");
  TaskResult r = run("<task type=\"firmware-download\" id=\"15\">http://10.9.0.1:8080/image.bin</task>");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.text, "Failed firmware downloading");
}

TEST_F(Tasks, SigtermEndsADownload) {
  config("http://10.9.0.1:8080/hb", "qrux.connection.timeout=600\n");
  respond(200, "late", 120, "{}", "response.image.bin.json");
  respond(200, "<reply><task type=\"firmware-download\" id=\"16\">http://10.9.0.1:8080/image.bin</task></reply>");
  start_agent();
  ASSERT_TRUE(requests(2)) << agent->err();  // the heartbeat, then the download's GET
  ASSERT_TRUE(harness::eventually([&] { return head(2).rfind("GET /image.bin", 0) == 0; }));
  agent->signal(SIGTERM);
  ASSERT_TRUE(agent->wait(10000));
  EXPECT_EQ(agent->result().status, 255);
}

TEST_F(Tasks, ADownloadFromAnUnknownCaFails) {
  // The heartbeats go to the plain server; the image lies on an HTTPS
  // server whose certificate comes from a CA the device does not know.
  std::string tls = root->path() + "/.tls-server";
  ::mkdir(tls.c_str(), 0755);
  Certificates c(tls);
  ::mkdir((root->path() + "/etc/ssl").c_str(), 0755);
  ::mkdir((root->path() + "/etc/ssl/certs").c_str(), 0755);
  root->write("/etc/ssl/certs/ca-certificates.crt", harness::read_file(tls + "/ca.pem"));
  harness::RunOptions o;
  o.netns = srv->name();
  Process image_server({"/usr/bin/python3", harness::source_dir() + "/management-agent/tests/mgmt_server.py", tls,
                        "10.9.0.1", "8443", tls + "/unknown.pem", tls + "/unknown.key"},
                       o);
  ASSERT_TRUE(harness::eventually([&] { return harness::exists(tls + "/ready"); }, 30000)) << image_server.err();
  TaskResult r = run("<task type=\"firmware-download\" id=\"17\">https://10.9.0.1:8443/image.bin</task>");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.text, "Failed firmware downloading");
  EXPECT_FALSE(harness::exists(tls + "/req.1.head"));  // no request got past the handshake
  EXPECT_FALSE(root->has("/tmp/flashup.bin"));
}

TEST_F(Tasks, FirmwareDownloadOfAFileUrlIsRefused) {
  TaskResult r = run("<task type=\"firmware-download\" id=\"8\">file:///etc/qruxd.conf</task>");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.text, "Failed firmware downloading");
  EXPECT_FALSE(root->has("/tmp/flashup.bin"));
}

TEST_F(Tasks, FirmwareUpgradeWithoutAValidImage) {
  root->write("/var/record/flashup.rc", "1");
  TaskResult r = run("<task type=\"firmware-upgrade\" id=\"9\"/>");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.text, "Invalid firmware");
  EXPECT_FALSE(called_with("flashup", "-m"));
}

TEST_F(Tasks, AnInstallThatReturnsIsReportedFailed) {
  TaskResult r = run("<task type=\"firmware-upgrade\" id=\"10\"/>");
  EXPECT_TRUE(called_with("flashup", "-m"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(body(r.request).find("status=\"ok\""), std::string::npos);
}

TEST_F(Tasks, AFailedRebootIsReportedFailed) {
  root->write("/var/record/reboot.rc", "1");
  TaskResult r = run("<task type=\"reboot\" id=\"11\"/>");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.type, "reboot");
  EXPECT_NE(agent->err().find("reboot has failed.\n"), std::string::npos);
  EXPECT_EQ(body(r.request).find("status=\"ok\""), std::string::npos);
}

TEST_F(Tasks, ARebootSeesTheOkLineAndTheAgentIdlesUntilStopped) {
  root->write("/sbin/reboot",
              "#!/bin/sh\ncp \"$DEVICE_ROOT/etc/persistent/qrux-tasks-xml\" \"$DEVICE_ROOT/var/record/seen\"\n", 0755);
  respond(200, "<reply><task type=\"reboot\" id=\"12\"/><heartbeat-interval>1</heartbeat-interval></reply>");
  start_agent();
  ASSERT_TRUE(requests(1));
  respond(200, "<reply/>");
  ASSERT_TRUE(logged("QRUX server did request reboot.\n"));
  ASSERT_TRUE(harness::eventually([&] { return root->has("/var/record/seen"); }));
  EXPECT_EQ(root->read("/var/record/seen"),
            "\t<task-result id=\"12\" status=\"ok\" type=\"reboot\"></task-result>\n");
  // No further heartbeat while it waits for the system to end it.
  ASSERT_TRUE(logged("executing '/sbin/reboot'"));
  EXPECT_TRUE(agent->running());
  agent->signal(SIGTERM);
  ASSERT_TRUE(agent->wait(10000));
  EXPECT_EQ(agent->result().status, 255);
  EXPECT_FALSE(harness::exists(work + "/req.2.head"));
}

TEST_F(Tasks, TroubleshootUploadSendsTheArchive) {
  root->write("/sbin/trouble.sh",
              "#!/bin/sh\ntar -cf \"$DEVICE_ROOT/tmp/troubleshoot.tar\" -C \"$DEVICE_ROOT/etc\" qruxd.conf\n", 0755);
  TaskResult r = run("<task type=\"troubleshoot-upload\" id=\"13\"/>");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(sh("printf '%s' '" + r.text + "' | base64 -d | tar -tf -"), "qruxd.conf\n");
  EXPECT_FALSE(root->has("/tmp/troubleshoot.tar"));
}

TEST_F(Tasks, AFailingTroubleshootScript) {
  root->write("/var/record/trouble.sh.rc", "3");
  TaskResult r = run("<task type=\"troubleshoot-upload\" id=\"14\"/>");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.text, "Failed troubleshoot file reading from device");
}

// ---------------------------------------------------------------- with the built updater

// The staged device's version and partitions (scripts/stage.d/60-flashup.sh).
const char *kDeviceVersion = "XS.ar7240.v2.0.0";

class RealUpdater : public Tasks {
 protected:
  void SetUp() override {
    Tasks::SetUp();
    if (IsSkipped()) return;
    if (harness::under_emulator()) GTEST_SKIP() << "the updater cannot be run from the agent under the emulator";
    for (const char *name : {"flashup.real", "flashup"}) {
      std::string to = *root / (std::string("/sbin/") + name);
      ::unlink(to.c_str());
      harness::write_file(to, harness::read_file(harness::built(name)), 0755);
    }
    config("http://10.9.0.1:8080/hb", "qrux.path.flashup=/sbin/flashup.real\n");
  }
  std::string valid_image() {
    return fwimage::image(kDeviceVersion, {fwimage::flash_record("kernel", 1, 0x100000, std::string(5000, 'k')),
                                           fwimage::flash_record("rootfs", 2, 0x640000, std::string(9000, 'r'))});
  }
};

TEST_F(RealUpdater, AValidImageIsUploadedAndKept) {
  std::string image = valid_image();
  respond(200, image, 0, "{}", "response.image.bin.json");
  TaskResult r = run("<task type=\"firmware-download\" id=\"20\">http://10.9.0.1:8080/image.bin</task>");
  EXPECT_EQ(r.status, "ok") << agent->err();
  EXPECT_EQ(r.text, "Uploaded");
  EXPECT_EQ(root->read("/tmp/flashup.bin"), image);
}

TEST_F(RealUpdater, AnInvalidImageIsDeleted) {
  std::string image = valid_image();
  image[image.size() / 2] ^= 0x55;  // a checksum no longer matches
  respond(200, image, 0, "{}", "response.image.bin.json");
  TaskResult r = run("<task type=\"firmware-download\" id=\"21\">http://10.9.0.1:8080/image.bin</task>");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.text, "Firmware is corrupted or invalid");
  EXPECT_FALSE(root->has("/tmp/flashup.bin"));
}

TEST_F(RealUpdater, AnUpgradeWithoutAnImageIsInvalid) {
  TaskResult r = run("<task type=\"firmware-upgrade\" id=\"22\"/>");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.text, "Invalid firmware");
}

TEST_F(RealUpdater, AnInstallRefusedOutsideANamespaceReplacesItsOkLine) {
  // Outside a private mount and PID namespace the host profile cannot make
  // the miniature root: -m comes back, and the ok line must not stand.
  root->write("/tmp/flashup.bin", valid_image());
  TaskResult r = run("<task type=\"firmware-upgrade\" id=\"23\"/>");
  EXPECT_EQ(r.status, "failed") << agent->err();
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(body(r.request).find("status=\"ok\""), std::string::npos);
  std::string err = agent->err();
  size_t first = err.find("executing '/sbin/flashup.real'");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find("executing '/sbin/flashup.real'", first + 1), std::string::npos) << err;  // -c, then -m
}

}  // namespace
