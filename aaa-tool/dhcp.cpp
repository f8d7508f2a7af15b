// The DHCP relay-agent sub-options that the AAA daemon records per NAS
// interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "authctl.h"
#include "platform/paths.h"

namespace authctl {

namespace {

// Decodes dumps of DHCP relay data and prints the records that a DhcpFilter accepts. A record is
// four IP bytes, six MAC bytes, a two-byte length and that many bytes of sub-options; nothing
// marks where the next one starts, so each must be consumed whole. print_records does all the
// decoding, and Source hides from it whether the bytes come from a file or from memory.
// dhcp_command opens the dump of one named interface, or walks the daemon's directory and lets
// dump_step choose the dumps by name.
constexpr size_t kMaxData = 1024;

// Where the records come from: a file read field by field, or bytes.
class Source {
 public:
  explicit Source(int fd, const std::string &path) : fd_(fd), path_(path) {}
  Source(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  // Fills n bytes: true when all came; false at the end or on an error.
  bool fill(uint8_t *out, size_t n) {
    if (data_ != nullptr) {
      // pos_ never exceeds size_, so the subtraction cannot wrap, while pos_ + n could.
      if (size_ - pos_ < n) return false;
      std::memcpy(out, data_ + pos_, n);
      pos_ += n;
      return true;
    }
    size_t got = 0;
    while (got < n) {
      // read may return fewer bytes than asked for, so the loop gathers them until n are there.
      ssize_t r = ::read(fd_, out + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        std::fprintf(stderr, "Cannot read bytes from '%s'\n", path_.c_str());
        return false;
      }
      if (r == 0) return false;  // the end, or a record cut short
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // Passes over n bytes: true when all were there.
  bool skip(size_t n) {
    // Reading the bytes away, unlike seeking, also notices when a file ends too early.
    uint8_t scratch[256];
    while (n > 0) {
      size_t part = n < sizeof scratch ? n : sizeof scratch;
      if (!fill(scratch, part)) return false;
      n -= part;
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string path_;
  const uint8_t *data_ = nullptr;
  size_t size_ = 0, pos_ = 0;
};

void print_records(std::FILE *out, Source &src, const DhcpFilter &f) {
  for (;;) {
    uint8_t ip[4], mac[6], len[2];
    if (!src.fill(ip, 4) || !src.fill(mac, 6) || !src.fill(len, 2)) return;
    // High byte first: 0x01 0x2C gives 300. Two bytes can say up to 65535, more than data holds,
    // hence the check before the fill.
    size_t n = (static_cast<size_t>(len[0]) << 8) | len[1];
    uint8_t data[kMaxData];
    if (n > kMaxData) {
      // Larger than the reader holds: the record is passed over whole.
      if (!src.skip(n)) return;
      continue;
    }
    if (!src.fill(data, n)) return;
    // The filters are tested after the data has been read, so that continue leaves the source at
    // the start of the next record.
    if (f.has_mac && std::memcmp(mac, f.mac, 6) != 0) continue;
    uint32_t addr;
    std::memcpy(&addr, ip, 4);
    if (f.has_ip && addr != f.ip) continue;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ip, dotted, sizeof dotted);
    std::fprintf(out, "MAC:%02X:%02X:%02X:%02X:%02X:%02X IP:%s\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
                 dotted);
    if (n == 0) {
      std::fputs("\tNo Relay Agent Information\n", out);
      continue;
    }
    // The whole data must parse before anything of it is printed.
    bool parses = true;
    // Each sub-option is a code, a length and that many bytes. With n = 6 and a first length of 4,
    // 0 + 2 + 4 is 6 and fits; a length of 5 would reach 7 and fail. The test of pos + 2 must come
    // first, as it keeps data[pos + 1] within the n bytes.
    for (size_t pos = 0; pos < n;) {
      if (pos + 2 > n || pos + 2 + data[pos + 1] > n) {
        parses = false;
        break;
      }
      pos += 2 + data[pos + 1];
    }
    if (!parses) {
      std::fputs("cannot parse sub-options.\n", stderr);
      return;
    }
    // Needs no bounds checks, because the loop above has shown that every length stays within n.
    for (size_t pos = 0; pos < n; pos += 2 + data[pos + 1]) {
      uint8_t code = data[pos];
      if (!f.verbose && code != 1 && code != 2) continue;
      std::fprintf(out, "\t%d: ", code);
      for (size_t i = 0; i < data[pos + 1]; ++i) {
        uint8_t b = data[pos + 2 + i];
        std::fputc(b >= 0x20 && b < 0x7f ? b : '.', out);
      }
      std::fputc('\n', out);
    }
  }
}

int dump_step(const std::string &path, void *arg) {
  std::string name = path.substr(path.rfind('/') + 1);
  const std::string suffix = ".suboptions.dump";
  // The length test keeps the two ends from sharing a dot: "nas.suboptions.dump" has 19
  // characters, fewer than 4 + 16, and is refused. It also keeps the subtraction from wrapping on
  // short names.
  if (name.compare(0, 4, "nas.") != 0 || name.size() < 4 + suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return 0;
  }
  return dhcp_file(path, *static_cast<const DhcpFilter *>(arg)) == 0 ? 0 : -1;
}

}  // namespace

void dhcp_records(std::FILE *out, const uint8_t *data, size_t size, const DhcpFilter &f) {
  Source src(data, size);
  print_records(out, src, f);
}

int dhcp_file(const std::string &path, const DhcpFilter &f) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "Cannot open '%s' file, %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  Source src(fd, path);
  print_records(stdout, src, f);
  ::close(fd);
  std::fflush(stdout);
  return 0;
}

int dhcp_command(Words &w) {
  DhcpFilter f;
  std::optional<std::string> ifname;
  while (!w.done()) {
    const char *word = w.next();
    if (same(word, "-v")) {
      f.verbose = true;
    } else if (same(word, "dev") || same(word, "device")) {
      const char *v = w.value();
      // The name becomes part of a file path below, so it is checked before use.
      if (!valid_ifname(v)) {
        std::printf("Invalid parameter '%s', try 'authctl dhcp help' instead.\n", v);
        return -1;
      }
      ifname = v;
    } else if (same(word, "mac")) {
      const char *v = w.value();
      if (!parse_mac(v, f.mac)) {
        std::fprintf(stderr, "Invalid MAC address '%s' supplied, aborted.\n", v);
        return -1;
      }
      f.has_mac = true;
    } else if (same(word, "ip")) {
      const char *v = w.value();
      in_addr a;
      if (inet_aton(v, &a) == 0) {
        std::fprintf(stderr, "Invalid IP address '%s' supplied, aborted.\n", v);
        return -1;
      }
      f.has_ip = true;
      f.ip = a.s_addr;
    } else if (same(word, "help")) {
      std::printf("%s\n",
                  "Usage: authctl dhcp [OPTIONS] { PARAMS | help }\nwhere OPTIONS := [ -v ] \n"
                  "      PARAMS  := [ dev { interface } ]\n                 [ ip { ip-address } ]\n"
                  "                 [ mac { MAC-address } ]\n");
      return -1;
    } else {
      std::printf("Invalid parameter '%s', try 'authctl dhcp help' instead.\n", word);
      return -1;
    }
  }
  if (ifname) return dhcp_file(platform::path("/tmp/admitd/nas." + *ifname + ".suboptions.dump"), f);
  // The depth limit of 0 keeps to files directly in the directory; the client tree below it is not
  // entered.
  walk(platform::path("/tmp/admitd"), 0, 0, dump_step, &f);
  return 0;
}

}  // namespace authctl
