// libradwire: the hotspot's RADIUS client library.
//
// The AAA daemon loads it to build and parse RADIUS packets (authentication,
// accounting, EAP, Message-Authenticator, Microsoft vendor attributes), to
// authenticate users with PAP, CHAP and MS-CHAP, and to send requests with
// failover or backup sending over its event loop. The library links no
// crypto: the digests and MS-CHAP primitives come from the loading process
// (radwire_imports.h).
//
// Objects are records of operations that callers invoke directly:
//   struct radius_packet *p = radius_packet_create(1, id);
//   p->add_attribute(p, 1, "alice", 5);
//   p->finish_request(p, secret, secret_len);
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "list_node.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declared but not defined: the header uses them through pointers alone, so its users need not
// include the resolver or event loop headers.
struct addrinfo;
struct evloop;

// --- growable byte buffer -------------------------------------------------

// Grows to exactly the size needed; never shrinks.
struct buffer {
  uint8_t *data;
  uint32_t used;
  uint32_t capacity;
};

// The size is in bytes, for an index of pointers too: four entries take 16 bytes where a pointer
// has 4 bytes and 32 where it has 8.
struct buffer *buffer_create(uint32_t capacity);
int buffer_ensure_space(struct buffer *buf, uint32_t n);
int buffer_append(struct buffer *buf, const void *bytes, uint32_t n);
void *buffer_detach_data(struct buffer *buf);
void buffer_destroy(struct buffer *buf);

// --- packet object --------------------------------------------------------

// RADIUS codes and attribute types the library itself uses.
enum {
  // These numbers travel in the first byte of the packet, so they are fixed by the protocol and
  // cannot be renumbered.
  RADIUS_ACCESS_REQUEST = 1,
  RADIUS_ACCESS_ACCEPT = 2,
  RADIUS_ACCESS_REJECT = 3,
  RADIUS_ACCOUNTING_REQUEST = 4,
  RADIUS_ACCOUNTING_RESPONSE = 5,
  RADIUS_ACCESS_CHALLENGE = 11,
};
enum {
  // On the wire an attribute is a type byte, a length byte that counts both of these, and the
  // value. User-Name "alice" is 1, 7 and five letters. The length byte ends at 255, which leaves
  // 253 bytes for a value.
  RADIUS_ATTR_USER_NAME = 1,
  RADIUS_ATTR_USER_PASSWORD = 2,
  RADIUS_ATTR_CHAP_PASSWORD = 3,
  // The value starts with a four-byte vendor number, followed by the vendor's own type, length and
  // data.
  RADIUS_ATTR_VENDOR_SPECIFIC = 26,
  RADIUS_ATTR_CHAP_CHALLENGE = 60,
  // A longer EAP message is carried as several of these in a row: 600 bytes become pieces of 253,
  // 253 and 94, and their order must be kept.
  RADIUS_ATTR_EAP_MESSAGE = 79,
  // A 16-byte HMAC-MD5 over the whole packet, computed with its own value set to zero. An
  // attribute changed afterwards makes it wrong.
  RADIUS_ATTR_MESSAGE_AUTHENTICATOR = 80,
};
#define RADIUS_VENDOR_MICROSOFT 311u
enum {
  // These are numbered apart from the RADIUS attribute types: 1 here is a type inside a Microsoft
  // vendor attribute, not User-Name.
  RADIUS_MS_CHAP_RESPONSE = 1,
  RADIUS_MS_CHAP_CHALLENGE = 11,
  RADIUS_MS_MPPE_SEND_KEY = 16,
  RADIUS_MS_MPPE_RECV_KEY = 17,
  RADIUS_MS_CHAP2_RESPONSE = 25,
};
// Methods of add_password.
enum { RADIUS_AUTH_PAP = 0, RADIUS_AUTH_CHAP = 1, RADIUS_AUTH_MSCHAP1 = 2, RADIUS_AUTH_MSCHAP2 = 3 };

// What the packet object keeps: the packet bytes, the buffer holding them and
// the index of attribute pointers (a buffer of uint8_t *, in order).
struct radius_packet_state {
  uint8_t *bytes;
  struct buffer *data;
  // The entries are addresses, not offsets. If the packet bytes move when their buffer grows,
  // pointers into the old storage no longer hold and have to be set again.
  struct buffer *attrs;
};

struct radius_packet;
// Neither callback returns a value, so it cannot end the walk through its result. This one is told
// its index and the count, the vendor one is not.
typedef void (*radius_attribute_cb)(uint8_t *attribute, void *arg, int index, int count);
typedef void (*radius_vendor_attribute_cb)(uint8_t *sub_attribute, void *arg);

// C has no implicit object, so the packet is passed again as the first argument of its own method.
// The loading process is compiled against this layout: moving or inserting a member breaks callers
// that are not rebuilt.
struct radius_packet {
  struct radius_packet_state state;
  // The header: code, identifier, length (big-endian), authenticator.
  uint8_t *header;

  void (*set_code)(struct radius_packet *p, uint8_t code);
  // One byte, so a client can tell apart at most 256 outstanding requests from one socket to one
  // server.
  void (*set_identifier)(struct radius_packet *p, uint8_t identifier);
  // 0 when added, 1 when not.
  int (*add_attribute)(struct radius_packet *p, uint8_t type, const void *value, unsigned int length);
  // The method is one of the RADIUS_AUTH_ values. The secret matters for PAP, where the password
  // is padded to a multiple of 16 bytes and hidden with MD5 over the secret and the request
  // authenticator: 11 characters take 16 bytes. The authenticator must therefore not change
  // afterwards.
  int (*add_password)(struct radius_packet *p, int method, const char *password, unsigned int password_len,
                      const uint8_t *secret, unsigned int secret_len);
  // A RADIUS integer is four bytes, most significant first, so the attribute takes six bytes and
  // the value 1 is sent as 0, 0, 0, 1.
  int (*add_uint32)(struct radius_packet *p, uint8_t type, uint32_t value);
  // The headers take 2 + 4 + 2 bytes, which leaves 247 for the value. A 50-byte MS-CHAP response
  // makes an attribute of 58 bytes.
  int (*add_vendor_attribute)(struct radius_packet *p, uint32_t vendor, uint8_t vendor_type, const void *value,
                              unsigned int length);
  int (*copy_attribute)(struct radius_packet *p, const struct radius_packet *source, uint8_t type);
  int (*add_eap_message)(struct radius_packet *p, const void *data, unsigned int length);
  // The pieces of a split message have attribute headers between them, so a joined message cannot
  // simply be a pointer into the packet. The same holds for get_combined_attr.
  uint8_t *(*get_eap_message)(struct radius_packet *p, unsigned int *length);
  void (*foreach_attribute)(struct radius_packet *p, radius_attribute_cb cb, void *arg);
  void (*foreach_vendor_attribute)(struct radius_packet *p, uint32_t vendor, radius_vendor_attribute_cb cb,
                                   void *arg);
  // Gives a single pointer, so an attribute that may occur more than once needs foreach_attribute
  // or get_combined_attr.
  uint8_t *(*find_attribute)(const struct radius_packet *p, uint8_t type);
  uint8_t *(*get_combined_attr)(struct radius_packet *p, uint8_t type, unsigned int *length);
  // Both keys come back through pointers, each with a length of one byte and so at most 255.
  int (*get_mppe_keys)(struct radius_packet *p, const uint8_t *key_material1, const uint8_t *key_material2,
                       const uint8_t *key_material3, uint8_t **send_key, uint8_t *send_key_len,
                       uint8_t **recv_key, uint8_t *recv_key_len);
  // Comes after the last attribute is added: the Message-Authenticator and the accounting request
  // authenticator are digests over the attributes, and a later addition would not be covered.
  int (*finish_request)(struct radius_packet *p, const uint8_t *secret, unsigned int secret_len);
  // The response digest covers the authenticator of the request being answered. It is passed
  // without a length because it has 16 bytes in RADIUS.
  int (*finish_response)(struct radius_packet *p, const uint8_t *secret, unsigned int secret_len,
                         const uint8_t *request_authenticator);
  const uint8_t *(*get_data)(const struct radius_packet *p);
  int (*get_length)(const struct radius_packet *p);
  struct radius_packet *(*clone)(const struct radius_packet *p);
  // Needs the request as well, since the response authenticator is an MD5 digest that includes the
  // request's authenticator. The identifier alone does not prove that an answer belongs to a
  // request.
  int (*verify_response)(const struct radius_packet *response, const uint8_t *secret, unsigned int secret_len,
                         const struct radius_packet *request);
};

struct radius_packet *radius_packet_create(uint8_t code, uint8_t identifier);
struct radius_packet *radius_packet_create2(uint32_t capacity, uint32_t max_attributes, uint8_t code,
                                            uint8_t identifier);
struct radius_packet *radius_packet_parse(const uint8_t *data, unsigned int length);
void radius_packet_destroy(struct radius_packet *p);
// No length is passed, so the attribute's own length byte is the one sign of its size: 6 for an
// integer.
int radius_attribute_get_uint32(const uint8_t *attribute, uint32_t *out);

// --- MS-CHAP --------------------------------------------------------------

void do_mschap1(uint8_t challenge[8], uint8_t response[50], uint8_t identifier, const char *password,
                unsigned int password_len);
// The 50 bytes are identifier 1, flags 1, peer challenge 16, reserved 8 and response 24. The array
// sizes in the parameters are not checked by the compiler, so the caller must supply the full
// arrays. The user name is needed because MS-CHAPv2 hashes it into the challenge.
void do_mschap2(uint8_t challenge[16], uint8_t response[50], uint8_t identifier, const char *user,
                unsigned int user_len, const char *password, unsigned int password_len);

// --- client, context, domains, servers ------------------------------------

struct radius_client;
struct radius_domain;
struct radius_server;

struct radius_client_context {
  struct addrinfo *local;  // bound to when set
  struct evloop *loop;
  // This head and the three below are embedded in the context, and the entries carry their own
  // link node. The context must therefore stay at its address while something is linked.
  struct list_node listeners;
  struct list_node domains;
  struct list_node failover;
  struct list_node backup;
  // Wraps from 255 to 0, so a number comes round again after 256 requests.
  uint8_t next_identifier;
  char *nas_identifier;
  uint32_t invalid_auth_server_addresses;
  uint32_t invalid_acct_server_addresses;
};

// Servers and domains each keep such a function beside the user_data pointer that it takes, so the
// host can supply its own way of releasing its data.
typedef void (*radius_release_fn)(void *user_data);

struct radius_server {
  // One node can be on one list at a time. A host used for both authentication and accounting
  // needs two radius_server objects, one for each list of the domain.
  struct list_node link;
  char *host;
  char *service;
  // Raw bytes with an explicit length, not a C string, so a secret may contain zero bytes.
  uint8_t *secret;
  unsigned int secret_len;
  int retries;
  unsigned int timeout_ms;
  void *user_data;
  radius_release_fn release;
  uint32_t round_trip_time;
  // The counters are unsigned 32-bit values and start again at 0 after 4294967295, so a reader
  // that takes differences should use unsigned arithmetic.
  uint32_t requests;
  uint32_t retransmissions;
  uint32_t responses;
  uint32_t malformed_responses;
  uint32_t bad_authenticators;
  uint32_t pending_requests;
  uint32_t timeouts;
  uint32_t unknown_types;
  uint32_t packets_dropped;
  // This and the two below match the three replies to an Access-Request. An Accounting-Response
  // has no counter of its own here.
  uint32_t accepts;
  uint32_t rejects;
  uint32_t challenges;
  struct addrinfo *(*resolve)(struct radius_server *server);
  struct addrinfo *addresses;
};

struct radius_domain {
  struct list_node link;
  char *name;
  unsigned int name_len;
  int (*has_servers)(struct radius_domain *d);
  int (*add_auth_server)(struct radius_domain *d, struct radius_server *s);
  int (*add_acct_server)(struct radius_domain *d, struct radius_server *s);
  int (*is_auth_server)(struct radius_domain *d, struct radius_server *s);
  int (*is_acct_server)(struct radius_domain *d, struct radius_server *s);
  // Applies to accounting alone. Failover tracks a request with a radius_send_ctx, backup sending
  // with a radius_backup_send_ctx.
  int accounting_mode;  // 0 failover, 1 backup
  void *user_data;
  radius_release_fn release;
  struct list_node auth_servers;
  struct list_node acct_servers;
};

// Outcomes of a request.
enum { RADIUS_OUTCOME_TIMEOUT = 0, RADIUS_OUTCOME_ANSWER = 1, RADIUS_OUTCOME_CANCELLED = 2 };

// Transport callback: a non-zero result for an answer refuses it and keeps
// the request waiting.
typedef int (*radius_listener_cb)(struct radius_client *client, int outcome, struct radius_packet *answer,
                                  void *cb_ctx);
// Makes the request packet for one server and stores it in *slot.
typedef void (*radius_builder_cb)(struct radius_client *client, struct radius_domain *domain,
                                  struct radius_server *server, struct radius_packet **slot, void *user);
// The one result of a request.
typedef void (*radius_result_cb)(struct radius_client *client, struct radius_packet **slot,
                                 struct radius_domain *domain, struct radius_server *server, int outcome,
                                 struct radius_packet *answer, void *user);

struct radius_client {
  struct radius_client_context *ctx;
  int (*register_evloop)(struct radius_client *c, struct evloop *loop);
  int (*add_domain)(struct radius_client *c, struct radius_domain *d, int is_default);
  // Takes a name that ends in a zero byte, while select_domain takes a length and so can be given
  // a user name straight from packet bytes.
  struct radius_domain *(*find_domain)(struct radius_client *c, const char *name);
  struct radius_domain *(*default_domain)(struct radius_client *c);
  struct radius_domain *(*select_domain)(struct radius_client *c, const char *user, unsigned int len);
  int (*export_statistics)(struct radius_client *c, FILE *auth, FILE *acct);
  // Has no client argument, unlike the other methods: the result depends on the name alone.
  int (*split_user_domain)(const char *name, unsigned int len, char *user, unsigned int *user_len, char *realm,
                           unsigned int *realm_len);
  struct radius_packet *(*new_packet)(struct radius_client *c, uint8_t code);
  int (*send_auth)(struct radius_client *c, struct radius_domain *d, struct radius_server *preferred,
                   const char *user, unsigned int user_len, radius_result_cb result, radius_builder_cb builder,
                   void *user_arg);
  int (*send_acct)(struct radius_client *c, struct radius_domain *d, struct radius_server *preferred,
                   const char *user, unsigned int user_len, radius_result_cb result, radius_builder_cb builder,
                   void *user_arg);
  // user_arg is the one key for finding requests, so requests that share a pointer cannot be
  // cancelled apart. Pass a distinct pointer for each user.
  int (*cancel_requests)(struct radius_client *c, void *user_arg);
  int (*ll_send)(struct radius_client *c, const struct addrinfo *dst, struct radius_packet *p,
                 radius_listener_cb cb, void *cb_ctx, unsigned int timeout_ms);
};

struct radius_client *radius_client_create(const char *local_address, const char *nas_identifier);
void radius_client_destroy(struct radius_client *c);
struct radius_client_context *radius_client_context_create(const char *local_address, const char *nas_identifier);
void radius_client_context_destroy(struct radius_client_context *ctx);
void radius_client_context_register_evloop(struct radius_client_context *ctx, struct evloop *loop);
struct radius_domain *radius_domain_create(const char *name, unsigned int name_len, int accounting_mode,
                                           void *user_data, radius_release_fn release);
void radius_domain_destroy(struct radius_domain *d);
struct radius_server *radius_server_create(const char *host, const char *service, const uint8_t *secret,
                                           unsigned int secret_len, int retries, unsigned int timeout_ms,
                                           void *user_data, radius_release_fn release);
void radius_server_destroy(struct radius_server *s);
struct radius_domain *radius_client_select_domain(struct radius_client *c, const char *user, unsigned int len);
int radius_client_split_user_domain(const char *name, unsigned int len, char *user, unsigned int *user_len,
                                    char *realm, unsigned int *realm_len);
// The link node lies inside its object, so a loop that destroys the object must call list_next
// before it does so.
struct list_node *list_first(struct list_node *head);
struct list_node *list_next(struct list_node *head, struct list_node *node);
struct list_node *list_prev(struct list_node *head, struct list_node *node);

// --- transport ------------------------------------------------------------

struct radius_client_listener {
  struct list_node link;
  int sock;
  unsigned int timeout_ms;
  radius_listener_cb callback;
  void *cb_ctx;
  // Stored by value and large enough for IPv4 and IPv6, so the listener does not depend on the
  // caller's addrinfo for the address.
  struct sockaddr_storage server;
  socklen_t server_len;
  // A pointer, not a copy: the packet has to outlive the listener, because checking an answer
  // needs the request's authenticator.
  const struct radius_packet *request;
  uint8_t code;
  int state;  // 0 waiting, 1 cancelled
  struct radius_client *client;
};

int radius_client_ll_send(struct radius_client *c, const struct addrinfo *dst, struct radius_packet *p,
                          radius_listener_cb cb, void *cb_ctx, unsigned int timeout_ms);
struct radius_client_listener *radius_client_listener_create(struct radius_client *c, radius_listener_cb cb,
                                                             void *cb_ctx, const struct addrinfo *dst,
                                                             unsigned int timeout_ms,
                                                             const struct radius_packet *p);
void radius_client_listener_destroy(struct radius_client_listener *l);
// Matches on cb_ctx alone. The single-request form below also takes the packet and the callback,
// which tells apart requests that share a context.
int radius_client_ll_cancel_all_requests(struct radius_client *c, void *cb_ctx);
int radius_client_ll_cancel_request(struct radius_client *c, const struct radius_packet *p, radius_listener_cb cb,
                                    void *cb_ctx);

// --- failover and backup sending -----------------------------------------

struct radius_send_ctx {
  struct list_node link;
  radius_result_cb result;
  // The packet is built for one server at a time because servers have their own secrets, and a
  // packet finished with one secret does not verify with another.
  radius_builder_cb builder;
  struct radius_domain *domain;
  struct list_node *servers;
  // Plain pointers to servers that are held elsewhere: a server must not be destroyed while a
  // pending request still points to it.
  struct radius_server *current;
  struct radius_server *last;
  void *user;
  struct radius_packet *packet;
  // Seconds and microseconds must be subtracted together: sent at 3 s 900000 us and answered at 4
  // s 100000 us makes 200 ms.
  struct timeval sent;
  int cancelled;
  int attempts;
  int reported;  // the host has had its result
};

struct radius_backup_send_ctx {
  struct list_node link;
  radius_result_cb result;
  radius_builder_cb builder;
  int cancelled;
  // The opposite sense to reported in radius_send_ctx: here 1 means that the host is still waiting
  // for its result.
  int report;  // 1 until an outcome was reported
  void *user;
  struct list_node requests;
};

int radius_client_send_auth(struct radius_client *c, struct radius_domain *d, struct radius_server *preferred,
                            const char *user, unsigned int user_len, radius_result_cb result,
                            radius_builder_cb builder, void *user_arg);
int radius_client_send_acct(struct radius_client *c, struct radius_domain *d, struct radius_server *preferred,
                            const char *user, unsigned int user_len, radius_result_cb result,
                            radius_builder_cb builder, void *user_arg);
// The server list is passed beside the domain because a domain has two, one for authentication and
// one for accounting.
int radius_client_send_failover(struct radius_client *c, struct radius_domain *d, struct list_node *servers,
                                struct radius_server *first, struct radius_server *last, radius_result_cb result,
                                radius_builder_cb builder, void *user_arg);
// Takes no first or last server, unlike failover, which needs a place in the list to start and one
// to stop.
int radius_client_send_backup(struct radius_client *c, struct radius_domain *d, struct list_node *servers,
                              radius_result_cb result, radius_builder_cb builder, void *user_arg);
struct radius_send_ctx *radius_send_ctx_create(radius_result_cb result, radius_builder_cb builder,
                                               struct radius_domain *d, struct list_node *servers,
                                               struct radius_server *current, struct radius_server *last,
                                               void *user_arg);
void radius_send_ctx_destroy(struct radius_send_ctx *s);
struct radius_backup_send_ctx *radius_backup_send_ctx_create(radius_result_cb result, radius_builder_cb builder,
                                                             struct radius_domain *d, void *user_arg);
void radius_backup_send_ctx_destroy(struct radius_backup_send_ctx *b);
// Failover and backup requests are kept in separate lists of the context, hence the separate
// cancel functions below. The cleanup functions are divided the same way but take no user_arg, so
// they cannot pick out one user's requests.
int radius_client_cancel_requests(struct radius_client *c, void *user_arg);
int radius_client_cancel_failover_requests(struct radius_client *c, void *user_arg);
int radius_client_cancel_backup_requests(struct radius_client *c, void *user_arg);
int radius_client_send_cleanup(struct radius_client *c);
int radius_client_failover_cleanup(struct radius_client *c);
int radius_client_backup_cleanup(struct radius_client *c);

// --- statistics -----------------------------------------------------------

int radius_client_update_received_packet_stats(struct radius_send_ctx *s, struct radius_packet *answer);
// Two streams, as authentication and accounting servers are held in separate lists and have their
// own counters.
int radius_client_export_statistics(struct radius_client *c, FILE *auth, FILE *acct);

#ifdef __cplusplus
}
#endif
