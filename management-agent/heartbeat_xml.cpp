// The heartbeat document: who the device is, how it is connected, the
// alarms and task results since the last accepted heartbeat, and on regular
// heartbeats the requested statistics.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent.h"
#include "helm_netlink.h"
#include "helm_readers.h"
#include "helm_wireless.h"
#include "helm_xml.h"
#include "jotter.h"
#include "platform/paths.h"

extern char **environ;

namespace {

// The coordinates' attribute text holds at most this many characters.
constexpr size_t kCoordinatesMax = 96;

std::string escaped(const char *text) {
  char *e = escape_xml(text, nullptr);
  std::string out = e != nullptr ? e : (text != nullptr ? text : "");
  std::free(e);
  return out;
}

// Name, value and attributes are written as they stand, so callers escape them beforehand. The
// last branch relies on element_list_append refusing an element that has neither value nor
// attributes.
void write_element(FILE *f, const heartbeat_element &e) {
  if (e.value != nullptr && e.attributes != nullptr) {
    std::fprintf(f, "\t<%s %s>%s</%s>\n", e.name, e.attributes, e.value, e.name);
  } else if (e.value != nullptr) {
    std::fprintf(f, "\t<%s>%s</%s>\n", e.name, e.value, e.name);
  } else {
    std::fprintf(f, "\t<%s %s />\n", e.name, e.attributes);
  }
}

// The socket carries no traffic; the ioctl just needs a descriptor to ask through. On failure out
// is left untouched.
bool read_hwaddr(const char *ifname, char *out, size_t size) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq r;
  std::memset(&r, 0, sizeof r);
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", ifname);
  bool ok = ioctl(fd, SIOCGIFHWADDR, &r) == 0;
  close(fd);
  if (!ok) return false;
  // Read as unsigned, a byte such as 0x8C prints as 8C; as a signed char it would be sign-extended
  // and print as FFFFFF8C. The result takes 17 characters and a terminator.
  const auto *m = reinterpret_cast<const unsigned char *>(r.ifr_hwaddr.sa_data);
  std::snprintf(out, size, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return true;
}

// Wireless is tested before ethernet, and an interface that is neither is left out. The records
// belong to the list that ifi_free_all releases at the end, so no pointer to them may be kept.
void write_topology(FILE *f) {
  std::fprintf(f, "\t<%s>\n", "topology");
  list_node *list = ifi_get_all();
  for (list_node *n = list->next; n != list; n = n->next) {
    auto *rec = list_entry(n, interface_record, link);
    if (rec->name == nullptr) continue;
    char mac[30];
    ifi_mac_ntop(mac, sizeof mac, rec->hwaddr);
    // Linux allows markup characters in interface names.
    std::string name = escaped(rec->name);
    if (iw_capable(rec->name)) {
      std::fprintf(f, "\t\t<interface type=\"wireless\" name=\"%s\" mac=\"%s\">\n", name.c_str(), mac);
      struct wireless_info info;
      std::memset(&info, 0, sizeof info);
      if (iw_rssi(&info, rec->name) == 0) {
        // The reported figure is the distance between signal and noise, computed as int so that it
        // can go below zero: level 40 and noise 55 give -15.
        std::fprintf(f, "\t\t\t<data type=\"rssi\">%i</data>\n", static_cast<int>(info.level) - static_cast<int>(info.noise));
      } else {
        std::fprintf(f, "\t\t\t<data type=\"rssi\">%s</data>\n", "N/A");
      }
      std::fprintf(f, "\t\t</interface>\n");
    } else if (eth_capable(rec->name)) {
      std::fprintf(f, "\t\t<interface type=\"ethernet\" name=\"%s\" mac=\"%s\">\n", name.c_str(), mac);
      std::fprintf(f, "\t\t</interface>\n");
    }
  }
  std::fprintf(f, "\t</%s>\n", "topology");
  ifi_free_all();
}

// A fixed device path of the agent's files, or a command path of its
// settings, on this profile.
std::string resolved(const char *path) { return platform::path(path); }

}  // namespace

// Stores copies, so the caller may reuse its buffers straight away, as write_heartbeat_xml does
// with text. The element is owned by the list until element_list_free. Null is returned, and
// nothing is added, when the name is missing, when both value and attributes are null, or when
// memory runs out.
heartbeat_element *element_list_append(list_node *list, const char *name, const char *value, const char *attributes) {
  if (name == nullptr || (value == nullptr && attributes == nullptr)) return nullptr;
  auto *e = static_cast<heartbeat_element *>(std::calloc(1, sizeof(heartbeat_element)));
  if (e == nullptr) return nullptr;
  e->name = strdup(name);
  e->value = qrux_strdup(value);
  e->attributes = qrux_strdup(attributes);
  // A null copy counts as a failure just where there was something to copy, since qrux_strdup
  // passes null through.
  if (e->name == nullptr || (value != nullptr && e->value == nullptr) ||
      (attributes != nullptr && e->attributes == nullptr)) {
    std::free(e->name);
    std::free(e->value);
    std::free(e->attributes);
    std::free(e);
    return nullptr;
  }
  list_add_tail(&e->link, list);
  return e;
}

void element_list_free(list_node *list) {
  while (!list_empty(list)) {
    list_node *n = list->next;
    // Unlinking before the free moves the head on to the next node, which is what lets the loop
    // end with an empty, reusable list.
    list_del_init(n);
    auto *e = list_entry(n, heartbeat_element, link);
    std::free(e->name);
    std::free(e->value);
    std::free(e->attributes);
    std::free(e);
  }
}

// Gives the interface of the first default route in the table, or eth0 if the table cannot be
// opened or has no such route. Null is returned just for a missing buffer or one below 16 bytes,
// the room needed for a 15-character interface name and its terminator.
char *get_default_route_interface(char *buffer, size_t size) {
  if (buffer == nullptr || size < 16) return nullptr;
  std::memset(buffer, 0, size);
  // The kernel's routing table of the agent's own network namespace.
  FILE *f = std::fopen("/proc/net/route", "r");
  if (f == nullptr) {
    log_message_errno(1, "unable to open /proc/net/route\n");
  } else {
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (header) {
        header = false;
        continue;
      }
      char name[32];
      unsigned destination = 0, flags = 0;
      // The columns read are interface, destination and flags, in hexadecimal; the gateway between
      // them is skipped and not counted, hence 3. The width of 31 leaves room for the terminator
      // in name.
      if (std::sscanf(line, "%31s %x %*x %x", name, &destination, &flags) != 3) continue;
      // Bit 1 is "up" and bit 2 "through a gateway". Destination 0 with flags 3 is accepted; flags
      // 1, a route without a gateway, is passed over.
      if ((flags & 1u) && (flags & 2u) && destination == 0 && std::strlen(name) <= 15) {
        std::snprintf(buffer, size, "%s", name);
        log_message(4, "Detected '%s' as default network interface\n", buffer);
        std::fclose(f);
        return buffer;
      }
    }
    std::fclose(f);
  }
  std::snprintf(buffer, size, "%s", "eth0");
  return buffer;
}

// Returns 0 with the dotted address in buffer, or -1 when the interface has no IPv4 address, does
// not exist or the buffer is too small.
int get_interface_ipv4(char *buffer, size_t size, const char *ifname) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct ifreq r;
  std::memset(&r, 0, sizeof r);
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", ifname);
  int rc = ioctl(fd, SIOCGIFADDR, &r);
  close(fd);
  if (rc != 0 || r.ifr_addr.sa_family != AF_INET) return -1;
  const auto *in = reinterpret_cast<const sockaddr_in *>(&r.ifr_addr);
  return inet_ntop(AF_INET, &in->sin_addr, buffer, static_cast<socklen_t>(size)) != nullptr ? 0 : -1;
}

// Runs the manager with -C and takes the first line of its output. Zero means that a line was
// read; the child's exit status does not count. A line end may still be in the buffer, and a line
// longer than size - 1 is cut.
int read_config_checksum(char *buffer, size_t size, const char *manager) {
  if (buffer == nullptr || size == 0 || manager == nullptr) return -1;
  // The agent stays blocked while it reads; the configuration manager is
  // started with the agent's own mask, so it can still be stopped.
  sigset_t all, saved;
  sigfillset(&all);
  if (sigprocmask(SIG_BLOCK, &all, &saved) != 0) {
    log_message(4, "sigprocmask(2) block failed: %s\n", std::strerror(errno));
    return -1;
  }
  int result = -1;
  int fds[2];
  std::string program = resolved(manager);
  std::string command = std::string(manager) + " -C";
  // Close-on-exec keeps both pipe ends out of the started program; the copy made by adddup2 as its
  // standard output does not have the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    log_message(4, "popen(2) failed, cmd: %s\n", command.c_str());
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &saved);
    sigset_t defaults;
    sigfillset(&defaults);
    // Ignored signals stay ignored across an exec, so they are set back to their defaults for the
    // child.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char arg0[] = "", arg1[] = "-C";
    std::string name = manager;
    char *argv[] = {name.data(), arg1, nullptr};
    (void)arg0;
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write end must go before the read: while it is open, fgets would never see the
    // end of the output if the child printed nothing.
    close(fds[1]);
    if (rc != 0) {
      log_message(4, "popen(2) failed, cmd: %s\n", command.c_str());
    } else {
      FILE *f = fdopen(fds[0], "r");
      if (f != nullptr) {
        if (std::fgets(buffer, static_cast<int>(size), f) != nullptr) {
          buffer[size - 1] = '\0';
          result = 0;
        }
        std::fclose(f);
        // fclose has already closed the descriptor; -1 stops the close below from hitting it a
        // second time.
        fds[0] = -1;
      }
      int st;
      // The read end is closed by now, so a child that is still writing gets an error instead of
      // blocking this wait on a full pipe. Waiting for this pid here leaves nothing of it for
      // reap_children.
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    if (fds[0] >= 0) close(fds[0]);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return result;
}

// A file that does not exist adds nothing and is no error. With keep 0 the file is removed after
// the copy.
void append_file_to_stream(FILE *stream, const char *path, int keep) {
  std::string p = resolved(path);
  FILE *in = std::fopen(p.c_str(), "r");
  if (in == nullptr) return;
  char chunk[4096];
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof chunk, in);
    if (n == 0) break;
    if (std::fwrite(chunk, 1, n, stream) != n) break;
  }
  std::fclose(in);
  if (!keep) unlink(p.c_str());
}

// path_template must be writable and end in six X characters; mkstemp puts the real name in its
// place, which is how the caller learns it. A detail that cannot be read is logged and its element
// left out, while the document is still written.
int write_heartbeat_xml(char *path_template, agent_context *ctx) {
  int fd = mkstemp(path_template);
  if (fd < 0) {
    log_message_errno(1, "Cannot create temporary heartbeat.xml file.\n");
    return -1;
  }
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    // When fdopen fails the descriptor is still ours to close; after it succeeds, fclose closes
    // both.
    close(fd);
    return -1;
  }
  list_node elements;
  list_init(&elements);
  char text[128];

  // Counted once the file is open, so a failed creation uses up no number. The first document
  // after agent_context_init carries 1.
  ctx->heartbeat_counter += 1;
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(ctx->heartbeat_counter));
  element_list_append(&elements, "counter", text, nullptr);

  if (read_hwaddr("eth0", text, sizeof text)) {
    element_list_append(&elements, "mac-address", text, nullptr);
  } else {
    log_message(1, "Cannot get MAC address on '%s' interface.\n", "eth0");
  }

  char ifname[16];
  get_default_route_interface(ifname, sizeof ifname);
  if (get_interface_ipv4(text, sizeof text, ifname) == 0) {
    element_list_append(&elements, "ip-address", text, nullptr);
  } else {
    log_message(1, "Cannot get '%s' interface IP address\n", ifname);
  }

  char serial[64];
  if (read_serial_no(serial, sizeof serial) != nullptr && serial[0] != '\0') {
    element_list_append(&elements, "serial-number", escaped(serial).c_str(), nullptr);
  } else {
    log_message(1, "Cannot get serial number\n");
  }

  // The configured name wins over the SNMP one; with neither, the element is left out.
  const char *device_name = ctx->device_name != nullptr ? ctx->device_name : ctx->snmp_name;
  if (device_name != nullptr) element_list_append(&elements, "device-name", escaped(device_name).c_str(), nullptr);
  if (ctx->firmware_revision != nullptr)
    element_list_append(&elements, "firmware-revision", escaped(ctx->firmware_revision).c_str(), nullptr);

  // Room for 32 characters, the length of an MD5 sum in hexadecimal, and the terminator.
  char checksum[33];
  if (read_config_checksum(checksum, sizeof checksum, ctx->path_tessera != nullptr ? ctx->path_tessera : "/sbin/tessera") ==
      0) {
    // Without a line end strcspn returns the full length, and the terminator is just overwritten
    // with itself.
    checksum[std::strcspn(checksum, "\r\n")] = '\0';
    element_list_append(&elements, "config-MD5", checksum, nullptr);
  } else {
    log_message(0, "cannot read configuration checksum. #4\n");
  }

  if (ctx->latitude != nullptr && ctx->longitude != nullptr && ctx->longitude[0] != '\0') {
    std::string attributes =
        "longitude=\"" + escaped(ctx->longitude) + "\" latitude=\"" + escaped(ctx->latitude) + "\"";
    // The limit covers the attribute names and quotes too. These take 24 characters, which leaves
    // 72 for the two escaped values together.
    if (attributes.size() <= kCoordinatesMax) {
      element_list_append(&elements, "coordinates", nullptr, attributes.c_str());
    } else {
      // Cut short, the coordinates would name another place.
      log_message(1, "coordinates longer than %zu characters; left out\n", kCoordinatesMax);
    }
  }

  std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat version=\"2\">\n", f);
  for (list_node *n = elements.next; n != &elements; n = n->next) write_element(f, *list_entry(n, heartbeat_element, link));
  write_topology(f);
  std::fputs("\t<alarms>\n", f);
  // The alarms and task files are kept, because building the document does not yet mean that it
  // was delivered.
  append_file_to_stream(f, QRUX_ALARMS_FILE, 1);
  std::fputs("\t</alarms>\n", f);
  append_file_to_stream(f, QRUX_PERSISTENT_TASKS_FILE, 1);
  append_file_to_stream(f, QRUX_TASKS_FILE, 1);
  // Heartbeats brought on by an alarm or a finished task skip the statistics. The optional file is
  // removed once appended, so its content is not repeated in a later document.
  if (ctx->immediate == 0) {
    qrux_statistics_query(ctx);
    append_file_to_stream(f, QRUX_OPTIONAL_FILE, 0);
  }
  std::fputs("</heartbeat>\n", f);
  std::fflush(f);
  std::fclose(f);
  element_list_free(&elements);
  return 0;
}
