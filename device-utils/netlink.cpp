// Netlink access: opening and binding the socket, dump requests, receiving a
// dump and walking route attributes.
#include "helm_netlink.h"
#include "link_deps.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Opens a netlink socket, asks the kernel for a dump and hands each message of the reply to a
// callback. The handle carries the socket, the bound address and the sequence counter from nl_open
// to nl_dump and nl_recv, so nl_open comes first and nl_close last. Inside the callback,
// nl_parse_rtattr indexes the attributes of a message by type and the nla_ functions copy payloads
// out. Failures while opening, dumping or receiving go to die and end the process; nl_send and the
// attribute functions report to their caller instead.
constexpr int kBufferSize = 32768;
constexpr size_t kHeader = sizeof(struct nlmsghdr);                                 // 16
constexpr size_t kErrorMessage = NLMSG_HDRLEN + sizeof(struct nlmsgerr);            // 36
static_assert(kHeader == 16 && kErrorMessage == 36, "netlink record sizes");

// Rounds up to the next multiple of 4, the spacing of netlink messages and attributes: 17 becomes
// 20, while 16 stays 16.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// The dump request as it goes to the kernel.
struct dump_request {
  struct nlmsghdr header;
  struct rtgenmsg body;
  // Fills the 16-byte header and the 1-byte body up to 20 bytes, so the padding is a named field
  // that gets zeroed and sent with the rest.
  uint8_t pad[3];
};
static_assert(sizeof(dump_request) == 20, "dump request is 20 bytes");

}  // namespace

extern "C" {

int nl_open(struct nl_handle *handle, int protocol, uint32_t groups) {
  std::memset(handle, 0, sizeof *handle);
  handle->fd = ::socket(AF_NETLINK, SOCK_RAW, protocol);
  if (handle->fd < 0) die("Failed to create netlink socket: %s\n", std::strerror(errno));
  int size = kBufferSize;
  if (::setsockopt(handle->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0)
    die("can't change SO_SNDBUF, %s\n", std::strerror(errno));
  size = kBufferSize;
  if (::setsockopt(handle->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0)
    die("can't change SO_RCVBUF, %s\n", std::strerror(errno));
  handle->local.nl_family = AF_NETLINK;
  handle->local.nl_groups = groups;
  if (::bind(handle->fd, reinterpret_cast<struct sockaddr *>(&handle->local), sizeof handle->local) < 0)
    die("Failed to bind netlink socket: %s\n", std::strerror(errno));
  // The bind left the port id at zero, which lets the kernel choose one; reading the address back
  // stores that choice in the handle.
  socklen_t len = sizeof handle->local;
  if (::getsockname(handle->fd, reinterpret_cast<struct sockaddr *>(&handle->local), &len) < 0)
    die("can't getsockname(), %s\n", std::strerror(errno));
  if (len != sizeof handle->local || handle->local.nl_family != AF_NETLINK) die("whatever ...\n");
  handle->seq = static_cast<uint32_t>(std::time(nullptr));
  return 0;
}

int nl_send(struct nl_handle *handle, const void *buffer, size_t length) {
  ssize_t n;
  // A signal can interrupt the call before anything is sent, so it is repeated. Any other failure
  // is returned as a negative number with errno still set, which nl_dump prints.
  do {
    n = ::send(handle->fd, buffer, length, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int nl_dump(struct nl_handle *handle, int type) {
  dump_request req;
  std::memset(&req, 0, sizeof req);
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = static_cast<uint16_t>(type);
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
  // The counter is raised before use, so the first dump carries the start value plus one. The
  // handle keeps the number of its latest request in dump.
  req.header.nlmsg_seq = handle->dump = ++handle->seq;
  req.header.nlmsg_pid = static_cast<uint32_t>(::getpid());
  req.body.rtgen_family = AF_UNSPEC;
  if (nl_send(handle, &req, sizeof req) < 0) die("cannot send netlink request, %s\n", std::strerror(errno));
  return 0;
}

// Returns only when the kernel marks the end of the dump; a reply may span several datagrams, and
// every failure leaves through die.
int nl_recv(struct nl_handle *handle, nl_callback callback) {
  std::vector<char> buffer(4 * static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  for (;;) {
    struct sockaddr_nl from;
    std::memset(&from, 0, sizeof from);
    struct iovec iov = {buffer.data(), buffer.size()};
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    // recvmsg overwrites this length with the size of the sender's address, so it is set again for
    // each datagram.
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got;
    do {
      got = ::recvmsg(handle->fd, &msg, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) die("cannot receive results, %s\n", std::strerror(errno));
    if (got == 0) die("EOF on netlink, %s\n", std::strerror(errno));
    // Only the kernel (port id 0) answers a dump; anything another process
    // sends to this socket is dropped unread.
    if (msg.msg_namelen >= sizeof from && from.nl_family == AF_NETLINK && from.nl_pid != 0) continue;

    // A truncated datagram holds less than was sent: walk only what arrived.
    size_t remaining = static_cast<size_t>(got) < buffer.size() ? static_cast<size_t>(got) : buffer.size();
    const char *p = buffer.data();
    while (remaining >= kHeader) {
      struct nlmsghdr header;
      std::memcpy(&header, p, sizeof header);
      // A length below 16 cannot cover the header and one above remaining would lead past the
      // received bytes. Leaving the loop here keeps remaining above zero for the checks below.
      if (header.nlmsg_len < kHeader || header.nlmsg_len > remaining) break;
      if (header.nlmsg_type == NLMSG_ERROR) {
        if (header.nlmsg_len < kErrorMessage) die("netlink error message truncated.\n");
        struct nlmsgerr err;
        std::memcpy(&err, p + NLMSG_HDRLEN, sizeof err);
        // The kernel reports errors as negated errno values, so -1 is printed as error 1 with its
        // text.
        if (err.error != 0) die("netlink error (%d), %s\n", -err.error, std::strerror(-err.error));
        die("netlink communication error ...\n");
      }
      if (header.nlmsg_type == NLMSG_DONE) return 0;
      // The callback gets a pointer into the receive buffer, which the next datagram overwrites
      // and the return frees. Whatever must last longer has to be copied, for instance with
      // nla_memdup.
      callback(reinterpret_cast<struct nlmsghdr *>(const_cast<char *>(p)));
      size_t step = align4(header.nlmsg_len);
      // The last message may come without its padding: with 21 bytes left and a length of 21, the
      // step of 24 is cut to 21 and remaining ends at exactly 0.
      if (step > remaining) step = remaining;
      p += step;
      remaining -= step;
    }
    // A cut datagram normally leaves a partial message behind, so this test must come before the
    // one that treats leftover bytes as fatal.
    if (msg.msg_flags & MSG_TRUNC) {
      std::fprintf(stderr, "truncated message ?\n");
      continue;
    }
    if (remaining != 0) die("netlink packet remains %d bytes, not parsed.\n", static_cast<int>(remaining));
  }
}

void nl_close(struct nl_handle *handle) {
  if (handle->fd >= 0) ::close(handle->fd);
  // Marks the handle as closed, so that a second call does not close a descriptor number the
  // process has since reused.
  handle->fd = -1;
}

// The table needs max + 1 slots, one for each type from 0 to max. Absent types stay null, a
// repeated type keeps its last attribute, and the entries point into the message, so they live no
// longer than it does.
int nl_parse_rtattr(struct rtattr **table, int max, struct rtattr *first, int length) {
  std::memset(table, 0, sizeof(struct rtattr *) * static_cast<size_t>(max + 1));
  char *p = reinterpret_cast<char *>(first);
  int remaining = length;
  while (remaining >= static_cast<int>(sizeof(struct rtattr))) {
    struct rtattr *attr = reinterpret_cast<struct rtattr *>(p);
    int len = attr->rta_len;
    // A length below the 4-byte header, zero included, would let the walk stand still or read the
    // wrong place.
    if (len < static_cast<int>(sizeof(struct rtattr)) || len > remaining) break;
    if (attr->rta_type <= max) table[attr->rta_type] = attr;
    int step = static_cast<int>(align4(static_cast<size_t>(len)));
    if (step > remaining) step = remaining;
    p += step;
    remaining -= step;
  }
  if (remaining != 0) {
    // The length field is read only where a whole attribute header remains.
    int len = remaining >= static_cast<int>(sizeof(struct rtattr)) ? reinterpret_cast<struct rtattr *>(p)->rta_len : 0;
    std::fprintf(stderr, "!!!Deficit %d, rta_len=%d\n", remaining, len);
  }
  return 0;
}

// Payload size without the 4-byte header: rta_len 8 gives 4. The subtraction is signed, so a
// length below 4 gives a negative result that callers can test.
int nla_length(const struct rtattr *attr) { return static_cast<int>(attr->rta_len) - static_cast<int>(RTA_LENGTH(0)); }

// Copies n bytes without comparing n to the payload, so the caller must keep it within nla_length.
void *nla_memcpy(void *dst, const struct rtattr *attr, size_t n) {
  std::memcpy(dst, RTA_DATA(attr), n);
  return dst;
}

void *nla_memdup(const struct rtattr *attr) {
  int len = nla_length(attr);
  if (len <= 0) return nullptr;
  // The extra zeroed byte ends a text payload that came without a terminator. The caller frees the
  // copy.
  void *copy = std::calloc(1, static_cast<size_t>(len) + 1);
  if (copy == nullptr) return nullptr;
  return nla_memcpy(copy, attr, static_cast<size_t>(len));
}

// Copies up to the first zero byte or the end of the payload. Unlike nla_memdup it turns an empty
// payload into an empty string, not null; the caller frees it.
char *nla_strdup(const struct rtattr *attr) {
  int len = nla_length(attr);
  if (len < 0) len = 0;
  return ::strndup(static_cast<const char *>(RTA_DATA(attr)), static_cast<size_t>(len));
}

uint32_t nla_get_u32(const struct rtattr *attr) {
  uint32_t v = 0;
  // A payload shorter than four bytes yields 0, which a caller cannot tell from a stored 0.
  if (nla_length(attr) >= static_cast<int>(sizeof v)) std::memcpy(&v, RTA_DATA(attr), sizeof v);
  return v;
}

}  // extern "C"
