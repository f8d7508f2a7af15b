// NAS entries and their listeners: discovery from the AAA daemon's per-NAS
// information files, one listening socket per AAA interface (inherited
// across a restart), accepting clients, the per-entry throttle, the
// maintenance timer with its idle limit, and the self-restart.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jotter.h"
#include "platform/paths.h"
#include "portald.h"

// Ties a placeholder table, a listening socket and a list of client connections together in one
// entry per NAS, and drives the entries from the event loop. Discovery builds the entries and
// registers an accept handler and a timer for each; accepted clients join their entry's list and
// go on to client_event_handler. The accept path, the close path and the timer share the entry's
// active count and throttled flag: accepting may take the listener out of the loop, and the timer
// puts it back. The timer also drops idle clients and may replace the process image, handing the
// listening sockets over in environment variables. The lists in g must be initialised before
// discovery.
portald_globals g;

// Returns a listening descriptor, or a negative number that tells which step failed, from -1 for
// the socket to -5 for listen.
int open_listener(const char *ifname) {
  char var[128];
  std::snprintf(var, sizeof var, "LISTEN%s", ifname);
  // LISTENath0=5 means descriptor 5 already listens on ath0, as restart_environment wrote it
  // before the exec. Such a socket is bound already, so all set-up is skipped; a value that reads
  // as 0 or less falls through to a new socket.
  if (const char *inherited = std::getenv(var)) {
    int fd = std::atoi(inherited);
    log_message(4, "listen fd:%d, interface:'%s'.\n", fd, ifname);
    if (fd > 0) return fd;
  } else {
    log_message(4, "'%s' not found.\n", var);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    log_message_errno(1, "%s Could not create socket\n", PORTALD_TAG);
    return -1;
  }
  int one = 1;
  // Has to come before bind, which could otherwise fail while connections of an earlier listener
  // on this port linger in the kernel.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    log_message_errno(1, "%s Could not reuse socket\n", PORTALD_TAG);
    ::close(fd);
    return -2;
  }
  // strncpy writes no terminator when the name fills all 16 bytes; the zeroed, longer buffer
  // supplies it.
  char device[32] = {};
  std::strncpy(device, ifname, 16);
  // Every listener uses the same port on INADDR_ANY. Binding to the device first keeps them apart,
  // one per interface.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device) != 0) {
    log_message_errno(1, "%s Could not bind socket to device: %s\n", PORTALD_TAG, ifname);
    ::close(fd);
    return -3;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(kListenPort);
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
    log_message_errno(1, "%s Socket bind error\n", PORTALD_TAG);
    ::close(fd);
    return -4;
  }
  // A client may vanish between the readiness report and accept; a blocking accept would then
  // stall the whole loop. The flag belongs to the open socket, so an inherited one still has it.
  set_nonblock(fd);
  if (::listen(fd, kListenBacklog) != 0) {
    log_message_errno(1, "%s Socket listen error\n", PORTALD_TAG);
    ::close(fd);
    return -5;
  }
  // Never close-on-exec: the socket survives the restart.
  log_message(3, "%s Register listener on '%s' port: %d\n", PORTALD_TAG, ifname, kListenPort);
  return fd;
}

// The descriptor returned may already serve another entry, so an entry does not own it alone;
// free_nas_entries closes it with its last user.
int find_listener(const char *ifname) {
  // By the interface each listener is bound to: that is the AAA interface,
  // or the NAS interface of an entry without one, which a second NAS on the
  // same interface must share as well (a second bind would fail).
  for (list_node *n = g.nas_list.next; n != &g.nas_list; n = n->next) {
    nas_entry *e = list_entry(n, nas_entry, link);
    if (e->ifname != nullptr && std::strcmp(e->ifname, ifname) == 0) return e->listen_fd;
  }
  return open_listener(ifname);
}

// Returns 0 once the entry is on the list, -1 otherwise. The table passes to the entry on success
// and is freed on failure; info stays the caller's.
int add_nas_entry(evloop *loop, cfg_ctx *info, const char *nas_name) {
  placeholder_table *table = build_placeholder_table(info, nas_name);
  if (table == nullptr) {
    log_message(2, "%s Can not get information from NAS(%s)\n", PORTALD_TAG, nas_name);
    return -1;
  }
  set_wan_address(table, info);
  const char *ifname = lookup_placeholder("%aaaifc", table);
  if (ifname == nullptr || *ifname == '\0') ifname = lookup_placeholder("%nasifc", table);
  if (ifname == nullptr || *ifname == '\0') {
    log_message(1, "%s Can not get AAA and NAS interface name for NAS(%s)\n", PORTALD_TAG, nas_name);
    free_placeholder_table(table);
    return -1;
  }
  int fd = find_listener(ifname);
  if (fd < 0) {
    log_message(1, "%s Can not create server socket for NAS(%s)\n", PORTALD_TAG, nas_name);
    free_placeholder_table(table);
    return -1;
  }
  auto *entry = static_cast<nas_entry *>(std::calloc(1, sizeof(nas_entry)));
  // ifname points into the table, where a row's text is freed when its value is replaced. The
  // entry keeps its own copy for find_listener and the restart variables.
  char *name = entry != nullptr ? strdup(ifname) : nullptr;
  if (entry == nullptr || name == nullptr) {
    log_message_errno(1, "%s Can not allocated memory for NAS(%s) entry\n", PORTALD_TAG, nas_name);
    std::free(entry);
    free_placeholder_table(table);
    return -1;
  }
  list_add(&entry->link, &g.nas_list);
  list_init(&entry->conns);
  entry->ifname = name;
  entry->table = table;
  entry->listen_fd = fd;
  complete_uam_urls(table);
  if (loop->add_fd(loop, fd, EVLOOP_READ, listener_accept_handler, entry) != 0)
    log_message(4, "%s BUG: cannot register listening fd(%d).\n", PORTALD_TAG, fd);
  if (loop->add_timeout(loop, kMaintenanceMs, nas_timer_handler, entry) != 0)
    log_message(4, "%s BUG: cannot register timeout on nas(%p).\n", PORTALD_TAG, static_cast<void *>(entry));
  return 0;
}

// Returns how many entries were added. On 0 main sleeps and tries again; the first positive result
// ends its polling, so files that appear later are not picked up by this process.
int discover_nas_entries(evloop *loop) {
  const char kDir[] = "/tmp/admitd/stats";
  DIR *dir = ::opendir(platform::path(kDir).c_str());
  if (dir == nullptr) {
    log_message_errno(1, "%s Can not open NAS information directory\n", PORTALD_TAG);
    return 0;
  }
  int added = 0;
  while (const dirent *d = ::readdir(dir)) {
    size_t len = std::strlen(d->d_name);
    // A name needs at least 11 characters, six of them before the suffix: nas001.info is read,
    // nas01.info with its 10 is skipped.
    if (len <= 10 || std::strcmp(d->d_name + len - 5, ".info") != 0) continue;
    char fixed[125];
    int n = std::snprintf(fixed, sizeof fixed, "%s/%s", kDir, d->d_name);
    // snprintf returns the length it wanted, so a path of 125 characters or more is skipped
    // instead of being opened under a shortened name.
    if (n < 0 || n >= static_cast<int>(sizeof fixed)) continue;
    cfg_ctx *info = cfg_create();
    if (info == nullptr) continue;
    if (cfg_read_file(info, platform::path(fixed).c_str()) >= 0 && add_nas_entry(loop, info, d->d_name) == 0)
      ++added;
    // Destroyed whether or not an entry was made, because the table holds copies of the values.
    cfg_destroy(info);
  }
  ::closedir(dir);
  return added;
}

void free_nas_entries(evloop *loop) {
  // Open client connections are released too, so nothing is left behind.
  while (!list_empty(&g.nas_list)) {
    nas_entry *e = list_entry(g.nas_list.next, nas_entry, link);
    while (!list_empty(&e->conns)) client_conn_close(list_entry(e->conns.next, client_conn, link), loop);
    loop->del_fd(loop, e->listen_fd);
    // Must go before the entry is freed, since the timer carries a pointer to it.
    loop->del_timeout(loop, nas_timer_handler, e);
    // A socket shared by entries of one AAA interface is closed once.
    bool shared = false;
    // Looking forward is enough: e is the first on the list and earlier entries are already
    // unlinked, so the last user of a socket finds no other and closes it.
    for (list_node *n = e->link.next; n != &g.nas_list; n = n->next)
      if (list_entry(n, nas_entry, link)->listen_fd == e->listen_fd) shared = true;
    if (!shared) ::close(e->listen_fd);
    free_placeholder_table(e->table);
    std::free(e->ifname);
    list_unlink_clear(&e->link);
    std::free(e);
  }
}

// Links the connection and raises both counters: active falls again in client_conn_close, accepted
// keeps growing towards the restart limit. On null nothing has been counted.
client_conn *client_conn_new(nas_entry *entry) {
  auto *conn = static_cast<client_conn *>(std::calloc(1, sizeof(client_conn)));
  if (conn == nullptr) return nullptr;
  list_add(&conn->link, &entry->conns);
  entry->active += 1;
  entry->accepted += 1;
  conn->entry = entry;
  // After calloc the field would be 0, a valid descriptor that client_conn_close would close.
  conn->fd = -1;
  // Left at zero, the connection would look idle for decades and the next timer run would drop it.
  gettimeofday(&conn->last_activity, nullptr);
  return conn;
}

// Call after the count has been raised. At kThrottleAt the listener leaves the loop but stays
// open, so new clients wait in the kernel's backlog.
void throttle_check(nas_entry *entry, evloop *loop) {
  if (entry->active > kThrottleAt)
    log_message(1, "BUG: active connections limit %d exceeds max limit of %d\n", entry->active, kThrottleAt);
  if (entry->active >= kThrottleAt && !entry->throttled) {
    log_message(4, "throttling ....\n");
    if (loop->del_fd(loop, entry->listen_fd) != 0)
      log_message(4, "%s BUG: listening fd(%d) already unregistered ?\n", PORTALD_TAG, entry->listen_fd);
    entry->throttled = 1;
  }
}

// The count must fall to kThrottleRelease, not just below kThrottleAt, before the listener
// returns. This also ends the pause set when accept ran out of descriptors.
void throttle_release(nas_entry *entry, evloop *loop) {
  if (entry->active > kThrottleAt)
    log_message(1, "BUG: connections count %d exceeds limit %d, throtling: %s \n", entry->active, kThrottleAt,
                entry->throttled ? "on" : "off");
  if (entry->throttled && entry->active <= kThrottleRelease) {
    entry->throttled = 0;
    if (loop->add_fd(loop, entry->listen_fd, EVLOOP_READ, listener_accept_handler, entry) != 0)
      log_message(4, "%s BUG: listening fd(%d) already registered ?\n", PORTALD_TAG, entry->listen_fd);
    log_message(4, "accepting connection, throtling is over ...\n");
  }
}

// Frees conn and all it owns, so neither the caller nor a list walk may touch it afterwards.
void client_conn_close(client_conn *conn, evloop *loop) {
  conn->entry->active -= 1;
  list_unlink_clear(&conn->link);
  if (conn->fd >= 0) {
    // Deregister before close: the kernel hands the same number to the next socket, which would
    // meet the old registration.
    if (loop->del_fd(loop, conn->fd) != 0)
      log_message(4, "%s BUG: cannot unregister fd(%d).\n", PORTALD_TAG, conn->fd);
  }
  if (conn->ssl != nullptr) {
    // Marks the peer's close notice as received, so SSL_shutdown sends ours without needing a
    // second call to wait for the reply.
    SSL_set_shutdown(conn->ssl, SSL_RECEIVED_SHUTDOWN);
    int r = SSL_shutdown(conn->ssl);
    if (r < 1) log_message(4, "%s SSL_shutdown: %d\n", PORTALD_TAG, r);
    SSL_free(conn->ssl);
  }
  if (conn->fd >= 0) ::close(conn->fd);
  std::free(conn->hbuf);
  std::free(conn->client);
  std::free(conn);
}

void listener_accept_handler(evloop *loop, int fd, int revents, void *, void *arg) {
  auto *entry = static_cast<nas_entry *>(arg);
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) return;
  unsigned char addr[128] = {};
  socklen_t alen;
  int s;
  for (;;) {
    // accept overwrites the length, so it is set again for each retry.
    alen = sizeof addr;
    s = ::accept(fd, reinterpret_cast<sockaddr *>(addr), &alen);
    if (s >= 0 || (errno != EINTR && errno != ECONNABORTED)) break;
  }
  if (s < 0) {
    if (errno == EMFILE || errno == ENFILE) {
      // The listener would stay readable and this handler would run again at
      // once: take it out like the throttle does; the entry's timer puts it
      // back when the count allows.
      log_message_errno(1, "%s Accept failed.\n", PORTALD_TAG);
      if (!entry->throttled) {
        loop->del_fd(loop, entry->listen_fd);
        entry->throttled = 1;
      }
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      log_message_errno(1, "%s Accept failed.\n", PORTALD_TAG);
    }
    return;
  }
  auto *client = static_cast<client_info *>(std::calloc(1, sizeof(client_info)));
  if (client == nullptr) {
    log_message_errno(1, "%s Calloc failed.\n", PORTALD_TAG);
    ::close(s);
    return;
  }
  std::memcpy(client->addr, addr, sizeof client->addr);
  client->addr_len = alen;
  // A client whose lookup fails is turned away here, before it counts as active or accepted.
  if (retrieve_client_info(client) < 0) {
    std::free(client);
    log_message(1, "%s Get MAC address failed.\n", PORTALD_TAG);
    ::close(s);
    return;
  }
  client_conn *conn = client_conn_new(entry);
  if (conn == nullptr) {
    log_message_errno(1, "%s Can not allocate memory for client reader context.\n", PORTALD_TAG);
    std::free(client);
    ::close(s);
    return;
  }
  // From here on client_conn_close frees the client record; the error paths above had to do it
  // themselves.
  conn->client = client;
  conn->fd = s;
  set_nonblock(s);
  set_cloexec(s);
  throttle_check(entry, loop);
  if (loop->add_fd(loop, s, EVLOOP_READ, client_event_handler, conn) != 0)
    log_message(4, "%s BUG: cannot register client fd(%d).\n", PORTALD_TAG, s);
}

// With nobody active, a restart comes once accepted reaches kRestartAfter. With clients active,
// accepted equal to the limit still gives RESTART_NONE and one more gives RESTART_DELAYED, which
// only logs.
restart_action restart_decision(int active, int accepted) {
  if (active > 0) return accepted > kRestartAfter ? RESTART_DELAYED : RESTART_NONE;
  return accepted < kRestartAfter ? RESTART_NONE : RESTART_NOW;
}

// Builds the environment for the next image. If kEnvSlots were 64, room would be 63, and two
// listeners would leave 61 places for received variables.
std::vector<std::string> restart_environment(char **envp) {
  const size_t room = kEnvSlots - 1;  // the last slot is always the null
  std::vector<std::string> listeners;
  for (list_node *n = g.nas_list.next; n != &g.nas_list; n = n->next) {
    nas_entry *e = list_entry(n, nas_entry, link);
    char text[128];
    int len = std::snprintf(text, sizeof text, "LISTEN%s=%d", e->ifname, e->listen_fd);
    if (len > 0 && len < static_cast<int>(sizeof text) && listeners.size() < room) listeners.emplace_back(text);
  }
  // The listeners are sure of their slots: without them the new image could
  // not serve, while a dropped variable of the received environment costs
  // little. The received variables fill the slots that are left, in order.
  std::vector<std::string> env;
  for (char **e = envp; e != nullptr && *e != nullptr; ++e) {
    // Listener variables from an earlier restart are dropped, as the current ones are appended
    // below.
    if (std::strncmp(*e, "LISTEN", 6) == 0) continue;
    if (env.size() + listeners.size() < room) env.emplace_back(*e);
  }
  env.insert(env.end(), listeners.begin(), listeners.end());
  return env;
}

// Adds up the counters of all entries, since an exec replaces the whole process. It returns only
// when no restart is due; after a successful exec the counters start from zero.
void restart_if_idle() {
  int active = 0, accepted = 0;
  for (list_node *n = g.nas_list.next; n != &g.nas_list; n = n->next) {
    nas_entry *e = list_entry(n, nas_entry, link);
    active += e->active;
    accepted += e->accepted;
  }
  switch (restart_decision(active, accepted)) {
    case RESTART_NONE:
      return;
    case RESTART_DELAYED:
      log_message(4, "Restart delayed. Active connections: %d, finished: %d\n", active, accepted);
      return;
    case RESTART_NOW:
      break;
  }
  log_message(4, "Restarting, active connections: %d, finished: %d\n", active, accepted);
  std::vector<std::string> env = restart_environment(g.envp);
  std::vector<char *> cenv;
  // These pointers lead into the strings of env, which must stay unchanged until execve.
  for (std::string &s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  closelog();
  // The program file as the kernel knows it, not argv[0]: a start by bare
  // name or relative path (and -d's chdir to /) would make argv[0] unusable.
  const char *exe = !g.self_exe.empty() ? g.self_exe.c_str() : g.argv[0];
  ::execve(exe, g.argv, cenv.data());
  log_message_errno(1, "BUG: restarted failed in execve(2). Exiting ...\n");
  std::exit(1);
}

void nas_timer_run(nas_entry *entry, evloop *loop, const struct timeval &now) {
  unsigned counted = 0;
  for (list_node *n = entry->conns.next; n != &entry->conns;) {
    client_conn *c = list_entry(n, client_conn, link);
    // Step on first, because closing c frees the node that n stands on.
    n = n->next;
    long sec = now.tv_sec - c->last_activity.tv_sec;
    long usec = now.tv_usec - c->last_activity.tv_usec;
    // Whole seconds only: from 10.9 to 12.1 the difference is 2 s and -800000 us, which counts as
    // 1.
    if (usec < 0) sec -= 1;
    // The absolute value also drops connections whose last activity lies far in the future after
    // the clock was set back. Exactly kIdleLimit seconds is still kept.
    if (std::labs(sec) <= kIdleLimit) {
      ++counted;
    } else {
      log_message(4, "timeout on socket %d, ni: %p\n", c->fd, static_cast<void *>(entry));
      client_conn_close(c, loop);
    }
  }
  if (entry->active != static_cast<int>(counted))
    log_message(4, "BUG: connections: %d, on list: %u\n", entry->active, counted);
  log_message(4, "Total %d connections on the list.\n", entry->active);
  throttle_release(entry, loop);
}

// Idle clients are closed before the restart check, so that they do not hold a restart back. The
// timer registers itself again at the end for the next period.
void nas_timer_handler(evloop *loop, void *user, void *arg) {
  auto *entry = static_cast<nas_entry *>(arg);
  struct timeval now;
  gettimeofday(&now, nullptr);
  nas_timer_run(entry, loop, now);
  restart_if_idle();
  if (auto *ctx = static_cast<SSL_CTX *>(user)) SSL_CTX_flush_sessions(ctx, static_cast<long>(time(nullptr)));
  if (loop->add_timeout(loop, kMaintenanceMs, nas_timer_handler, entry) != 0)
    log_message(4, "%s BUG: cannot register timeout on nas(%p).\n", PORTALD_TAG, static_cast<void *>(entry));
}
