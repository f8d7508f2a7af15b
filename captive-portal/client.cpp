// One client connection: peek at the first bytes, tell HTTP from TLS on the
// same port, complete the TLS handshake, read the request header, have the
// redirect built and write it, then close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "jotter.h"
#include "platform/paths.h"
#include "portald.h"

namespace {

// Indexed by the OP_ values below, so both lists must keep the same order.
const char *const kOperation[] = {"read", "write", "accept"};
enum { OP_READ, OP_WRITE, OP_ACCEPT };

// Peeks and leaves the error queued; load_certificate and ssl_init clear the queue after logging
// the text. The fallback covers an empty queue as well as an error with no known reason string.
const char *first_error_text() {
  unsigned long e = ERR_peek_error();
  const char *reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return reason != nullptr ? reason : "unknown";
}

// Logs and drops every queued OpenSSL error.
void log_ssl_queue(int op, int code) {
  // ERR_get_error removes the oldest entry on each call and returns 0 once the queue is empty.
  // Emptying it matters because SSL_get_error also looks at this queue, and a leftover from one
  // connection would distort the result for the next.
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    log_message(4, "SSL(%s): %d, '%s'\n", kOperation[op], code, text);
  }
}

// The TLS error mapping after an SSL_read, SSL_write or SSL_accept result of
// 0 or less: -1 with errno (and *events for EAGAIN), or 0 for end of stream.
int map_ssl_error(SSL *ssl, int ret, int op, int *events) {
  // Must directly follow the failed call on this thread, as it judges by errno and the error queue
  // as well as by ret.
  int code = SSL_get_error(ssl, ret);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      // The event follows what OpenSSL is waiting for and not the operation asked for: a write or
      // a handshake step may have to read first.
      errno = EAGAIN;
      *events = POLLIN;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      *events = EVLOOP_WRITE;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      // The peer ended the TLS session in an orderly way. The read and write states close on EPIPE
      // without logging.
      errno = EPIPE;
      return -1;
    case SSL_ERROR_SYSCALL:
      // With nothing queued the failure lies at the socket level, and it is passed on as end of
      // stream.
      if (ERR_peek_error() == 0) return 0;
      ERR_get_error();
      log_ssl_queue(op, code);
      errno = EPIPE;
      return -1;
    default:
      log_ssl_queue(op, code);
      errno = EPIPE;
      return -1;
  }
}

void close_conn(client_conn *conn, evloop *loop) {
  // The entry is fetched first because conn is not to be read after client_conn_close, while
  // throttle_release still needs the entry. Callers must return at once without touching conn
  // again.
  nas_entry *entry = conn->entry;
  conn->state = CL_CLOSED;
  client_conn_close(conn, loop);
  throttle_release(entry, loop);
}

// The buffer first collects the request header and later holds the response. On failure nothing
// but the null hbuf has changed, and the caller closes the connection.
bool alloc_header(client_conn *conn) {
  conn->hbuf = static_cast<char *>(std::malloc(kHeaderSize));
  if (conn->hbuf == nullptr) return false;
  conn->capacity = kHeaderSize;
  conn->held = 0;
  return true;
}

}  // namespace

// Only the start of the data is compared, and only when enough bytes have arrived: "GET /" is a
// method, "GE" alone is unknown. Methods are tried first, so plain HTTP never reaches the TLS
// test. With tls_possible false, whatever is not a method is unknown.
peek_kind classify_peek(const char *p, int n, bool tls_possible) {
  static const struct {
    const char *name;
    int len;
  } kMethods[] = {{"GET", 3}, {"POST", 4}, {"HEAD", 4}, {"CONNECT", 7}};
  for (const auto &m : kMethods)
    if (n >= m.len && std::strncmp(p, m.name, static_cast<size_t>(m.len)) == 0) return PEEK_METHOD;
  // Viewed as unsigned so that byte values above 127 do not turn negative. A hello starting 22, 3,
  // 1 matches on its first byte; the SSLv2 form matches on its third, the message type after two
  // length bytes.
  const auto *b = reinterpret_cast<const unsigned char *>(p);
  // A TLS record (handshake or application data), or an SSLv2-format hello.
  if (tls_possible && n >= 3 && (b[0] == 22 || b[0] == 23 || b[2] == 1)) return PEEK_TLS;
  return PEEK_UNKNOWN;
}

// memmem works on the byte count, so the buffer needs no terminator. The search covers everything
// held, so an end mark split between two reads is still found.
bool header_complete(const char *buf, int held) {
  return held >= 4 && memmem(buf, static_cast<size_t>(held), "\r\n\r\n", 4) != nullptr;
}

// Returns 0 on success, -1 if the path is unsuitable or the file cannot be opened, and -2 to -5
// for the step that failed: decoding, parsing, setting the key, setting the certificate. The name
// only has to contain ".p12" somewhere.
int load_certificate(SSL_CTX *ctx, const char *path, const char *password) {
  if (path == nullptr || std::strstr(path, ".p12") == nullptr) return -1;
  FILE *fp = std::fopen(platform::path(path).c_str(), "rb");
  if (fp == nullptr) {
    log_message(4, "Could not open certificate %s\n", path);
    return -1;
  }
  int result = 0;
  // Both start as null because the cleanup at the end runs for every outcome, and the OpenSSL free
  // functions accept null.
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  PKCS12 *p12 = d2i_PKCS12_fp(fp, nullptr);
  if (p12 == nullptr) {
    log_message(2, "Could not load certificate %s\n", path);
    result = -2;
  } else if (PKCS12_parse(p12, password, &key, &cert, nullptr) != 1) {
    log_message(2, "Could not parse certificate %s\n", path);
    result = -3;
  } else if (SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    log_message(2, "Failed to use certificate key.\n");
    result = -4;
  } else if (SSL_CTX_use_certificate(ctx, cert) != 1) {
    log_message(2, "Failed to use certificate.\n");
    result = -5;
  }
  // The text has to be taken before the queue is cleared on the next line.
  if (result < -1) log_message(4, "SSL error '%s'.\n", first_error_text());
  ERR_clear_error();
  // The context holds its own references to the key and the certificate, so these local ones are
  // released on success too.
  EVP_PKEY_free(key);
  X509_free(cert);
  PKCS12_free(p12);
  std::fclose(fp);
  return result;
}

// A null result means there is no TLS. When client_event_handler is given a null context, it
// passes tls_possible as false to classify_peek.
SSL_CTX *ssl_init() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  // The library's default protocol floor stays: no SSLv2 or SSLv3.
  const SSL_METHOD *method = TLS_server_method();
  SSL_CTX *ctx = method != nullptr ? SSL_CTX_new(method) : nullptr;
  if (ctx == nullptr) {
    log_message(2, "%s Can not initialize SSL. %s\n", PORTALD_TAG, first_error_text());
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_sess_set_cache_size(ctx, 10);
  SSL_CTX_set_timeout(ctx, 10);
  // Any nonzero result, including -1 for a file that cannot be opened, discards the context.
  if (load_certificate(ctx, "/etc/persistent/private_key/srv_cnt.p12", nullptr) != 0) {
    log_message(2, "%s Can not initialize SSL.\n", PORTALD_TAG);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  log_message(3, "%s SSL is enabled\n", PORTALD_TAG);
  return ctx;
}

// Returns the bytes read, 0 at end of stream, or -1 with errno set. On EAGAIN *events holds what
// to wait for; over TLS it is left alone otherwise, so callers should read it only then.
int spec_read(int fd, int *events, char *buf, int size, SSL *ssl) {
  if (ssl == nullptr) {
    ssize_t n;
    do {
      n = ::read(fd, buf, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    *events = POLLIN;
    return static_cast<int>(n);
  }
  int n = SSL_read(ssl, buf, size);
  if (n > 0) return n;
  return map_ssl_error(ssl, n, OP_READ, events);
}

int spec_write(int fd, int *events, const char *data, int len, SSL *ssl) {
  if (ssl == nullptr) {
    ssize_t n;
    do {
      // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE result instead of a SIGPIPE.
      n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    *events = EVLOOP_WRITE;
    return static_cast<int>(n);
  }
  int n = SSL_write(ssl, data, len);
  if (n > 0) return n;
  return map_ssl_error(ssl, n, OP_WRITE, events);
}

nas_entry *find_client_nas(const client_info *client) {
  // strnlen bounds the copy, so a name that fills the whole array without a terminator is still
  // read correctly.
  std::string port(client->brport, strnlen(client->brport, sizeof client->brport));
  std::string ifname(client->ifname, strnlen(client->ifname, sizeof client->ifname));
  // The whole list is searched for the bridge port before the interface is tried. With brport
  // "ath0" and ifname "br0", an entry for ath0 wins even if one for br0 stands earlier in the
  // list.
  for (const std::string *name : {&port, &ifname}) {
    if (name->empty()) continue;
    for (list_node *n = g.nas_list.next; n != &g.nas_list; n = n->next) {
      nas_entry *e = list_entry(n, nas_entry, link);
      const char *nasifc = lookup_placeholder("%nasifc", e->table);
      if (nasifc != nullptr && *name == nasifc) return e;
    }
  }
  return nullptr;
}

namespace {

// The value of the field "name=" at or after from in line, as a view, and
// where the field ends; fields are separated by blanks.
bool next_field(const std::string &line, const char *name, size_t &from, std::string &value) {
  size_t nlen = std::strlen(name);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t pos = from; pos < line.size();) {
    while (pos < line.size() && blank(line[pos])) ++pos;
    size_t end = pos;
    while (end < line.size() && !blank(line[end])) ++end;
    // The name must stand at the start of a blank-separated field and be followed by at least one
    // character, so a bare "src=" is passed over.
    if (end - pos > nlen && line.compare(pos, nlen, name) == 0) {
      value = line.substr(pos + nlen, end - pos - nlen);
      // Moves on only after a match, so the next call continues behind this field. That lets
      // original_port tell the first sport= from the second.
      from = end;
      return true;
    }
    pos = end;
  }
  return false;
}

}  // namespace

// Returns -1 if conntrack is null or no line fits. For client port 40000 and listener port 8080, a
// tcp line with the client's src, then sport=40000 dport=443 and later sport=8080 dport=40000,
// gives 443.
int original_port(FILE *conntrack, const char *client_addr, int client_port, int local_port) {
  if (conntrack == nullptr) return -1;
  const std::string cport = std::to_string(client_port);
  const std::string lport = std::to_string(local_port);
  char *raw = nullptr;
  size_t cap = 0;
  int result = -1;
  for (int pass = 0; pass < 3 && result < 0; ++pass) {
    // The stream stays open between calls, so each pass goes back to the start. A miss is followed
    // by up to two more scans, and a hit ends both loops.
    std::rewind(conntrack);
    ssize_t n;
    // getline allocates raw and enlarges it as needed; the one buffer serves every line and pass
    // and is freed once after the loops.
    while (result < 0 && (n = getline(&raw, &cap, conntrack)) >= 0) {
      std::string line(raw, static_cast<size_t>(n));
      // Whole fields only: the protocol first, then the original direction's
      // source and source port, its destination port (the result), then the
      // reply direction from the listener's port back to the client's port.
      size_t at = line.find_first_not_of(" \t");
      if (at == std::string::npos || line.compare(at, 4, "tcp ") != 0) continue;
      std::string src, sport, dport, rsport, rdport;
      // Points at the blank behind "tcp", where the field search begins.
      size_t from = at + 3;
      if (!next_field(line, "src=", from, src) || src != client_addr) continue;
      if (!next_field(line, "sport=", from, sport) || sport != cport) continue;
      // Not compared with anything, because this is the port the client originally asked for.
      if (!next_field(line, "dport=", from, dport)) continue;
      if (!next_field(line, "sport=", from, rsport) || rsport != lport) continue;
      if (!next_field(line, "dport=", from, rdport) || rdport != cport) continue;
      char *end = nullptr;
      long port = std::strtol(dport.c_str(), &end, 10);
      // Accepts only a value that is a number to its last character and lies between 0 and 65535;
      // anything else skips the line.
      if (end == dport.c_str() || *end != '\0' || port < 0 || port > 65535) continue;
      result = static_cast<int>(port);
      log_message(4, "%s Original dport: %d\n", PORTALD_TAG, result);
    }
  }
  std::free(raw);
  return result;
}

// Runs a state machine whose position is kept in conn. Each call goes through as many states as
// the available data allows and returns when the socket would block, and the next event resumes in
// the same state. After close_conn or a takeover by the proxy, conn must not be used again.
void client_event_handler(evloop *loop, int fd, int revents, void *user, void *arg) {
  auto *conn = static_cast<client_conn *>(arg);
  auto *ssl_ctx = static_cast<SSL_CTX *>(user);
  if (conn->client == nullptr) {
    log_message(1, "%s No client info\n", PORTALD_TAG);
    close_conn(conn, loop);
    return;
  }
  // Tested before POLLERR, so a hang-up that comes with an error closes without a log line.
  if (revents & POLLHUP) {
    close_conn(conn, loop);
    return;
  }
  if (revents & (POLLERR | POLLNVAL)) {
    log_message(1, "%s Connection error.\n", PORTALD_TAG);
    close_conn(conn, loop);
    return;
  }
  // Looked up on the first event and then kept in conn, so later events skip the search.
  if (conn->table == nullptr) {
    nas_entry *nas = find_client_nas(conn->client);
    if (nas == nullptr) {
      log_message(1, "%s No information about NAS on '%s' interface\n", PORTALD_TAG, conn->client->ifname);
      close_conn(conn, loop);
      return;
    }
    conn->table = nas->table;
  }
  gettimeofday(&conn->last_activity, nullptr);

  for (;;) {
    switch (conn->state) {
      case CL_NEW: {
        // One byte larger than the peek itself, leaving room for the terminator.
        char peek[kHeaderSize + 1];
        ssize_t n;
        do {
          // MSG_PEEK leaves the bytes in the socket, so SSL_accept or the header read gets them
          // again from the beginning.
          n = ::recv(fd, peek, kHeaderSize, MSG_PEEK);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          // Nothing has arrived yet; the state stays CL_NEW and the next event peeks again.
          if (errno == EAGAIN || errno == EWOULDBLOCK) return;
          if (errno != EPIPE) log_message_errno(1, "%s cannot not peek on fd(%d).\n", PORTALD_TAG, fd);
          close_conn(conn, loop);
          return;
        }
        if (n == 0) {
          close_conn(conn, loop);
          return;
        }
        peek[n] = '\0';
        // State 1 works on the peek buffer of this call.
        conn->state = CL_PEEKED;
        peek_kind kind = classify_peek(peek, static_cast<int>(n), ssl_ctx != nullptr);
        if (kind == PEEK_METHOD) {
          // A negative result closes the connection, 1 means the proxy has taken it over, and any
          // other value continues with the normal redirect.
          int r = proxy_decision(loop, fd, conn, peek);
          if (r < 0) {
            close_conn(conn, loop);
            return;
          }
          if (r == 1) {
            // Bookkeeping for a connection that lives on elsewhere: it leaves the active count and
            // the list and its memory is freed, but fd is not closed here. The count is lowered
            // first because conn->entry is gone after the free. No TLS object exists yet in this
            // state.
            conn->entry->active -= 1;
            list_unlink_clear(&conn->link);
            std::free(conn->hbuf);
            std::free(conn->client);
            std::free(conn);
            log_message(4, "proxy, stealing connection ...\n");
            return;
          }
          if (!alloc_header(conn)) {
            close_conn(conn, loop);
            return;
          }
          conn->state = CL_READING;
          break;
        }
        const unsigned char *b = reinterpret_cast<const unsigned char *>(peek);
        if (kind == PEEK_TLS) {
          conn->ssl = SSL_new(ssl_ctx);
          if (conn->ssl == nullptr || SSL_set_fd(conn->ssl, fd) != 1) {
            log_message(1, "cannot allocate SSL context.\n");
            close_conn(conn, loop);
            return;
          }
          conn->state = CL_TLS_HANDSHAKE;
          break;
        }
        log_message(4, "Unknown %d bytes request (ignored):  %02X %02X %02X\n", static_cast<int>(n), b[0],
                    n > 1 ? b[1] : 0, n > 2 ? b[2] : 0);
        close_conn(conn, loop);
        return;
      }
      case CL_TLS_HANDSHAKE: {
        // Called again on each event until it returns 1; OpenSSL keeps the progress of the
        // handshake in conn->ssl.
        int r = SSL_accept(conn->ssl);
        if (r == 1) {
          if (!alloc_header(conn)) {
            close_conn(conn, loop);
            return;
          }
          conn->state = CL_READING;
          break;
        }
        int events = 0;
        // errno counts only when the mapping returned a negative value. End of stream gives 0 and
        // goes on to the close below.
        if (map_ssl_error(conn->ssl, r, OP_ACCEPT, &events) < 0 && errno == EAGAIN) {
          loop->set_events(loop, fd, events);
          return;
        }
        close_conn(conn, loop);
        return;
      }
      case CL_READING: {
        // Reads until the socket would block, not once per event. Over TLS, OpenSSL may already
        // hold decrypted bytes that polling the descriptor would not report.
        while (conn->held < kHeaderSize) {
          int events = 0;
          int n = spec_read(fd, &events, conn->hbuf + conn->held, kHeaderSize - conn->held, conn->ssl);
          if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
              loop->set_events(loop, fd, events);
              return;
            }
            if (errno == EINTR) {
              log_message(4, "spec_read: got EINTR when not expected here.\n");
              continue;
            }
            if (errno != EPIPE) log_message_errno(1, "%s cannot read on fd(%d).\n", PORTALD_TAG, fd);
            close_conn(conn, loop);
            return;
          }
          if (n == 0) {
            close_conn(conn, loop);
            return;
          }
          conn->held += n;
          if (header_complete(conn->hbuf, conn->held)) {
            conn->state = CL_DATA_RECEIVED;
            break;
          }
        }
        // The loop ended because the buffer filled up without the empty line that ends a header.
        if (conn->state != CL_DATA_RECEIVED) {
          log_message(4, "%s HTTP request header(%d) exceeds limit, connection closed.\n", PORTALD_TAG, conn->held);
          close_conn(conn, loop);
          return;
        }
        break;
      }
      case CL_DATA_RECEIVED: {
        // The terminator goes behind the data, or over the last byte when the buffer is completely
        // full, so it never lands outside the allocation.
        conn->hbuf[conn->held < kHeaderSize ? conn->held : kHeaderSize - 1] = '\0';
        // The table belongs to the NAS entry and is shared by its clients, so values of an earlier
        // request are reset before this one is parsed. The response is built without returning to
        // the event loop in between.
        reset_request_placeholders(conn->table);
        parse_request_header(conn->hbuf, conn->table, conn->ssl != nullptr, conn->proxy_mode);
        if (conn->proxy_mode != 0) {
          sockaddr_in sin{};
          std::memcpy(&sin, conn->client->addr, sizeof sin);
          char ip[INET_ADDRSTRLEN] = "";
          inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
          int port = original_port(g.conntrack, ip, ntohs(sin.sin_port), kListenPort);
          // In proxy mode the redirect needs the original port, so without it the connection is
          // closed unanswered.
          if (port < 0) {
            close_conn(conn, loop);
            return;
          }
          set_placeholder("%clientproxy", std::to_string(port).c_str(), conn->table);
        }
        std::string response = build_response(conn->table, conn->client);
        // The request is parsed by now, so its buffer is reused and grows only when the response
        // is larger than the capacity.
        if (static_cast<int>(response.size()) > conn->capacity) {
          char *bigger = static_cast<char *>(std::realloc(conn->hbuf, response.size()));
          // A failed realloc leaves the old block valid and still owned by conn, which is why the
          // result goes into a separate pointer first.
          if (bigger == nullptr) {
            close_conn(conn, loop);
            return;
          }
          conn->hbuf = bigger;
          conn->capacity = static_cast<int>(response.size());
        }
        std::memcpy(conn->hbuf, response.data(), response.size());
        // From here held is the length of the response, and wpos counts how much of it has been
        // sent.
        conn->held = static_cast<int>(response.size());
        conn->wpos = 0;
        conn->state = CL_WRITING;
        break;
      }
      case CL_WRITING: {
        while (conn->wpos < conn->held) {
          int events = 0;
          // Offers only the unsent rest: with 500 bytes held and 200 sent, the next call gets 300.
          // After EAGAIN wpos is unchanged, so the retry passes the same pointer and length, as
          // SSL_write requires by default.
          int n = spec_write(fd, &events, conn->hbuf + conn->wpos, conn->held - conn->wpos, conn->ssl);
          if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
              loop->set_events(loop, fd, events);
              return;
            }
            if (errno == EINTR) {
              log_message(4, "spec_write: got EINTR when not expected here.\n");
              continue;
            }
            if (errno != EPIPE) log_message_errno(1, "%s cannot write on fd(%d).\n", PORTALD_TAG, fd);
            // Leaves only the write loop, so a failed write ends in the same close as a finished
            // response.
            break;
          }
          if (n == 0) break;
          conn->wpos += n;
        }
        close_conn(conn, loop);
        return;
      }
      default:
        close_conn(conn, loop);
        return;
    }
  }
}
