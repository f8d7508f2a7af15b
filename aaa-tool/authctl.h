// authctl's parts: the command line, client files, requests to the AAA
// daemon, station lookup and DHCP relay sub-options.
#pragma once

#include <stdint.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct aaa_ext_client;

namespace authctl {

// --- the command line -----------------------------------------------------

// The words after a command, taken in turn.
class Words {
 public:
  Words(int argc, char **argv, int first) : argc_(argc), argv_(argv), i_(first) {}
  bool done() const { return i_ >= argc_; }
  bool empty_from_start() const { return argc_ <= start_; }
  const char *next() { return argv_[i_++]; }
  // The value word after a command word; ends the tool with status 255 when
  // the line ends here.
  const char *value();
  // The value word, which the caller copies and then blanks, so that the
  // process list no longer shows it.
  char *value_to_blank();
  void mark_start() { start_ = i_; }

 private:
  int argc_;
  char **argv_;
  int i_;
  int start_ = 0;
};

// Words compared by length and bytes.
inline bool same(std::string_view a, std::string_view b) { return a == b; }

// --- texts ----------------------------------------------------------------

const char *status_text(int status);
// "-" becomes ":" and letters become upper case.
std::string normalise_mac(std::string_view mac);
// Exactly 17 characters giving six hexadecimal numbers (after normalising).
bool parse_mac(std::string_view mac, uint8_t out[6]);
// Interface names must fit an ifreq record and stay a single path element.
bool valid_ifname(std::string_view name);
// Seconds given to -t, as milliseconds that fit an int; nullopt otherwise.
std::optional<int> parse_timeout(const char *text);

std::string human_size(uint32_t v);
std::string human_time(uint32_t v);
std::string human_rate(uint32_t v);

// --- client files ---------------------------------------------------------

enum ClientKey {
  kUserName,
  kMacAddress,
  kIpAddress,
  kSessionTime,
  kSessionTimeRemain,
  kInputOctets,
  kInputOctetsRemain,
  kOutputOctets,
  kOutputOctetsRemain,
  kBandwidthMaxUp,
  kBandwidthMaxDown,
  kIdleTime,
  kIdleTimeRemain,
  kInterfaceName,
  kRedirectUrl,
  kLogoffUrl,
  kOctetsRemain,
  kClientPortName,
  kClientKeys
};

struct ClientRecord {
  std::optional<std::string> value[kClientKeys];
};

// Reads a client file; false when it cannot be opened.
bool read_client_file(const std::string &path, ClientRecord *record);
// Reads client-file text from a stream (lines over 1023 characters keep only
// their first 1023).
void read_client_stream(std::FILE *in, ClientRecord *record);

struct Filter {
  std::optional<std::string> user, mac, ip, ifname;
  bool any() const { return user || mac || ip || ifname; }
  bool matches(const ClientRecord &r) const;
};

using WalkCallback = int (*)(const std::string &path, void *user);
int walk(const std::string &dir, int depth, int max_depth, WalkCallback cb, void *user);

// The client tree /tmp/admitd/clients.
std::string clients_dir();

struct StatsOptions {
  bool header = true;
  bool full = false;
  bool human = false;
  Filter filter;
};
// One client as the statistics command prints it (after the header rule).
// A whole client file as -F prints it (with -R, the known numbers in
// human-readable form), and the empty line after it.
void print_full(std::FILE *out, std::FILE *in, bool human);
void print_client(std::FILE *out, const std::string &path, const ClientRecord &r, const StatsOptions &o);

int stats_command(Words &w);

// --- the AAA daemon -------------------------------------------------------

// Prints every NUL-terminated text of the n data bytes as a line (an empty
// text ends it; nothing beyond n is read).
void print_response_text(std::FILE *out, const uint8_t *data, size_t n);
int login_request(aaa_ext_client *c, const uint8_t mac[6], const std::string &user, const std::string &password,
                  int timeout_ms);
int logout_request(aaa_ext_client *c, const uint8_t mac[6], int timeout_ms);

int login_command(Words &w);
int logout_command(Words &w);

// --- station lookup -------------------------------------------------------

struct Station {
  std::string ifname, ip, mac;
};
bool station_lookup(const char *ip, const char *mac, const char *ifname, Station *out);
enum class PortLookup { kFound, kNoBridge, kNotFound };
PortLookup bridge_port(const std::string &bridge, const std::string &mac, std::string *port);
int split_arp_line(char *line, char *fields[6]);

// --- DHCP relay sub-options -----------------------------------------------

struct DhcpFilter {
  bool verbose = false;
  bool has_mac = false;
  uint8_t mac[6] = {};
  bool has_ip = false;
  uint32_t ip = 0;  // network byte order
};
// Prints the records of one dump file; -1 when it cannot be opened.
int dhcp_file(const std::string &path, const DhcpFilter &f);
// The same for records already in memory (the fuzz target).
void dhcp_records(std::FILE *out, const uint8_t *data, size_t size, const DhcpFilter &f);
int dhcp_command(Words &w);

}  // namespace authctl
