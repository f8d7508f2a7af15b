// The packet object: builds and parses RADIUS packets, hides PAP passwords,
// makes CHAP and MS-CHAP attributes, and computes and checks the
// authenticators and the Message-Authenticator.
#include <cstdlib>

#include "internal.h"
#include "platform/export.h"

using namespace radwire;

namespace {

const char *const T = kPacketTag;

// hdr() and attribute_index() follow these pointers unchecked, so each operation has to pass this
// test first. It looks at the pointers only, not at the bytes of the packet.
bool valid(const radius_packet *p) {
  return p != nullptr && p->state.data != nullptr && p->state.attrs != nullptr && p->state.bytes != nullptr;
}

uint8_t *hdr(const radius_packet *p) { return p->state.data->data; }

// Adding attributes does not touch the header's length field; it is brought up to date here, from
// the finish operations. Until then the bytes from get_data carry an older length, while
// get_length already gives the real one.
void write_length(radius_packet *p) { put_be16(hdr(p) + 2, static_cast<uint16_t>(p->state.data->used)); }

// Registers an attribute pointer in the index (room was ensured).
void index_attribute(radius_packet *p, uint8_t *attr) {
  // The index is a byte buffer holding raw pointers one after another, so used grows by the size
  // of a pointer and attribute_count divides by it.
  std::memcpy(p->state.attrs->data + p->state.attrs->used, &attr, sizeof attr);
  p->state.attrs->used += sizeof attr;
}

// The one append every add goes through: 0 when added, -1 when not. A
// failure leaves the packet's content as it was.
int add_internal(radius_packet *p, uint8_t type, const void *value, unsigned int length) {
  if (!valid(p)) {
    log_message(1, "%s invalid packet passed to %s\n", T, "radius_packet_add_attribute_internal");
    return -1;
  }
  // The attribute's length byte counts the type and length bytes too, so its maximum of 255 leaves
  // 253 for the value.
  if (length > kMaxValueLength) {
    log_message(1, "%s requested attribute data size %d, when max is %d - returning 0\n", T,
                static_cast<int>(length), 255);
    return -1;
  }
  if (value == nullptr && length > 0) return -1;
  buffer *data = p->state.data;
  // The address is kept as a number because the old pointer may not be used, even for subtraction,
  // once realloc has released the block.
  auto old = reinterpret_cast<uintptr_t>(data->data);
  // A value taken from this very packet must survive the packet's growth.
  auto from = reinterpret_cast<uintptr_t>(value);
  bool inside = value != nullptr && from >= old && from < old + data->used;
  if (buffer_ensure_space(data, length + 2) != 0) {
    log_message(1, "%s failed ensuring enough space (%d) for packet data\n", T, static_cast<int>(length + 2));
    return -1;
  }
  auto moved = reinterpret_cast<uintptr_t>(data->data);
  if (moved != old) {
    // The packet's own pointers follow the data; the caller's do not.
    log_message(4, "%s reallocation to new address detected, adjusting pointers..\n", T);
    uint8_t **index = attribute_index(p);
    for (uint32_t i = 0; i < attribute_count(p); ++i) {
      // Offsets survive the move: an attribute 20 bytes past the old base is again 20 bytes past
      // the new one. Without this step the whole index would point into freed memory.
      index[i] = data->data + (reinterpret_cast<uintptr_t>(index[i]) - old);
    }
    p->state.bytes = data->data;
    p->header = data->data;
    if (inside) value = data->data + (from - old);
  }
  // Both reservations come before the first byte is written. If this one fails, the data buffer
  // may have more capacity, but its used count and the index are unchanged.
  if (buffer_ensure_space(p->state.attrs, sizeof(uint8_t *)) != 0) {
    log_message(1, "%s failed ensuring enough space (%d) for packet data\n", T, static_cast<int>(length + 2));
    return -1;
  }
  uint8_t *attr = data->data + data->used;
  attr[0] = type;
  attr[1] = static_cast<uint8_t>(length + 2);
  if (length > 0) std::memcpy(attr + 2, value, length);
  data->used += length + 2;
  index_attribute(p, attr);
  return 0;
}

// --- operations -----------------------------------------------------------

void op_set_code(radius_packet *p, uint8_t code) {
  if (valid(p)) hdr(p)[0] = code;
}

void op_set_identifier(radius_packet *p, uint8_t identifier) {
  if (valid(p)) hdr(p)[1] = identifier;
}

int op_add_attribute(radius_packet *p, uint8_t type, const void *value, unsigned int length) {
  // The append reports failure as -1, this operation as 1, and op_add_vendor_attribute can return
  // either. Callers should test for non-zero instead of one particular value.
  return add_internal(p, type, value, length) == 0 ? 0 : 1;
}

int op_add_uint32(radius_packet *p, uint8_t type, uint32_t value) {
  uint8_t bytes[4];
  put_be32(bytes, value);
  return op_add_attribute(p, type, bytes, 4);
}

int op_add_vendor_attribute(radius_packet *p, uint32_t vendor, uint8_t vendor_type, const void *value,
                            unsigned int length) {
  // The vendor id takes 4 bytes and the vendor type and vendor length one each, so 253 - 6 = 247
  // bytes remain for the value.
  if (length > kMaxValueLength - 6 || (value == nullptr && length > 0)) {
    // Refused by the append with its size message.
    return op_add_attribute(p, RADIUS_ATTR_VENDOR_SPECIFIC, nullptr, length + 6);
  }
  auto *tmp = static_cast<uint8_t *>(std::malloc(length + 6));
  if (tmp == nullptr) {
    log_message(1, "%s failed allocating space for vendor attribute (vendor: %u, type: %d, size: %d)\n", T,
                vendor, vendor_type, static_cast<int>(length));
    return -1;
  }
  put_be32(tmp, vendor);
  tmp[4] = vendor_type;
  // The inner length counts its own two bytes but not the vendor id. An 8-byte challenge gets an
  // inner length of 10, and the enclosing attribute, with 4 bytes of vendor id and its own 2-byte
  // header, is 16 long.
  tmp[5] = static_cast<uint8_t>(length + 2);
  if (length > 0) std::memcpy(tmp + 6, value, length);
  int r = op_add_attribute(p, RADIUS_ATTR_VENDOR_SPECIFIC, tmp, length + 6);
  std::free(tmp);
  return r;
}

// Returns the first match, pointing at its type byte inside the packet. The pointer holds only
// until the next add to that packet, which may move the data.
uint8_t *op_find_attribute(const radius_packet *p, uint8_t type) {
  if (!valid(p)) return nullptr;
  uint8_t **index = attribute_index(p);
  for (uint32_t i = 0; i < attribute_count(p); ++i) {
    if (index[i][0] == type) return index[i];
  }
  return nullptr;
}

// Copies only the first attribute of the type. Source and target may be the same packet, since the
// append recognises a value taken from its own data. A missing attribute gives -1, a refused
// append 1.
int op_copy_attribute(radius_packet *p, const radius_packet *source, uint8_t type) {
  if (!valid(p) || !valid(source)) return -1;
  const uint8_t *attr = op_find_attribute(source, type);
  if (attr == nullptr) return -1;
  return op_add_attribute(p, type, attr + 2, attr[1] - 2u);
}

// A message too long for one attribute is spread over several in order: 600 bytes become pieces of
// 253, 253 and 94. A length of 0 adds nothing and counts as success. When a piece fails, those
// already added stay in the packet.
int op_add_eap_message(radius_packet *p, const void *data, unsigned int length) {
  auto *bytes = static_cast<const uint8_t *>(data);
  unsigned int done = 0;
  while (done < length) {
    unsigned int piece = length - done > kMaxValueLength ? kMaxValueLength : length - done;
    if (add_internal(p, RADIUS_ATTR_EAP_MESSAGE, bytes + done, piece) != 0) {
      log_message(1, "%s failed adding EAP-Message, left %d bytes out of %d\n", T, static_cast<int>(length - done),
                  static_cast<int>(length));
      return -1;
    }
    done += piece;
  }
  return 0;
}

// Joins the values of all attributes of the type in packet order, which undoes the split made by
// op_add_eap_message. Null means that the type is absent, that its values are all empty, or that
// memory ran out. Otherwise the caller must free() the result.
uint8_t *op_get_combined_attr(radius_packet *p, uint8_t type, unsigned int *length) {
  if (length != nullptr) *length = 0;
  if (!valid(p)) return nullptr;
  uint8_t **index = attribute_index(p);
  uint32_t total = 0;
  for (uint32_t i = 0; i < attribute_count(p); ++i) {
    if (index[i][0] == type) total += index[i][1] - 2u;
  }
  if (total == 0) {
    log_message(4, "%s attribute %d requested, but not found in packet\n", T, type);
    return nullptr;
  }
  buffer *out = buffer_create(total);
  if (out == nullptr) {
    log_message(1, "%s failed allocating space for combined attribute (%d) data\n", T, type);
    return nullptr;
  }
  // The first pass counted exactly these bytes and the buffer was created with that capacity, so
  // the appends here fit without growing it.
  for (uint32_t i = 0; i < attribute_count(p); ++i) {
    if (index[i][0] != type) continue;
    if (buffer_append(out, index[i] + 2, index[i][1] - 2u) != 0) {
      log_message(1, "BUG in %s @ %s\n", "radius_packet_get_combined_attr", "[radpacket]:");
      buffer_destroy(out);
      return nullptr;
    }
  }
  auto *data = static_cast<uint8_t *>(buffer_detach_data(out));
  // The data was detached, so only the emptied struct is freed here.
  buffer_destroy(out);
  if (length != nullptr) *length = total;
  return data;
}

uint8_t *op_get_eap_message(radius_packet *p, unsigned int *length) {
  return op_get_combined_attr(p, RADIUS_ATTR_EAP_MESSAGE, length);
}

void op_foreach_attribute(radius_packet *p, radius_attribute_cb cb, void *arg) {
  if (!valid(p) || cb == nullptr) return;
  uint32_t count = attribute_count(p);
  // The index is fetched again for each call because a callback that adds attributes may cause it
  // to be moved. The count was taken before the loop, so attributes added meanwhile are not
  // visited.
  for (uint32_t i = 0; i < count; ++i) cb(attribute_index(p)[i], arg, static_cast<int>(i), static_cast<int>(count));
}

// A Vendor-Specific attribute is handed on only when it holds the vendor id
// and a whole first sub-attribute: 8 bytes or more, the sub-attribute 2 bytes
// or more and ending inside it.
void op_foreach_vendor_attribute(radius_packet *p, uint32_t vendor, radius_vendor_attribute_cb cb, void *arg) {
  if (!valid(p) || cb == nullptr) return;
  for (uint32_t i = 0; i < attribute_count(p); ++i) {
    uint8_t *attr = attribute_index(p)[i];
    if (attr[0] != RADIUS_ATTR_VENDOR_SPECIFIC) continue;
    unsigned length = attr[1];
    if (length < 6) {
      log_message(2, "%s skipping Vendor-Specific attribute of %u bytes\n", T, length);
      continue;
    }
    if (get_be32(attr + 2) != vendor) continue;
    uint8_t *sub = attr + 6;
    // The sub-attribute starts after 6 bytes. In an attribute of 16 bytes it may be at most 10
    // long; an inner length of 11 would reach into the next attribute, so it is skipped.
    if (length < 8 || sub[1] < 2 || 6u + sub[1] > length) {
      log_message(2, "%s skipping Vendor-Specific attribute of %u bytes\n", T, length);
      continue;
    }
    cb(sub, arg);
  }
}

struct MppeKeys {
  const uint8_t *send = nullptr;
  const uint8_t *recv = nullptr;
};

// Called for each matching vendor attribute. A key type that occurs again replaces the earlier
// pointer, so the last one counts. Both pointers lead into the packet.
void collect_mppe(uint8_t *sub, void *arg) {
  auto *keys = static_cast<MppeKeys *>(arg);
  if (sub[0] == RADIUS_MS_MPPE_SEND_KEY) keys->send = sub;
  if (sub[0] == RADIUS_MS_MPPE_RECV_KEY) keys->recv = sub;
}

// Succeeds only with both keys, which are then heap blocks the caller frees. Failures are told
// apart: -1 for the packet or key material, -2 for a missing output pointer, -3 when either key is
// absent from the packet, -4 when the send key and -5 when the receive key cannot be decrypted.
// The third key material may be null, as it is passed on unchecked.
int op_get_mppe_keys(radius_packet *p, const uint8_t *km1, const uint8_t *km2, const uint8_t *km3,
                     uint8_t **send_key, uint8_t *send_len, uint8_t **recv_key, uint8_t *recv_len) {
  if (!valid(p) || km1 == nullptr || km2 == nullptr) return -1;
  if (send_key == nullptr || send_len == nullptr || recv_key == nullptr || recv_len == nullptr) return -2;
  MppeKeys keys;
  op_foreach_vendor_attribute(p, RADIUS_VENDOR_MICROSOFT, collect_mppe, &keys);
  if (keys.send == nullptr || keys.recv == nullptr) {
    log_message(2, "%s couldn't find MS-MPPE attributes in packet\n", T);
    return -3;
  }
  *send_key = decrypt_mppe_key(km1, km2, km3, keys.send + 2, keys.send[1] - 2u, send_len);
  if (*send_key == nullptr) {
    *send_len = 0;
    return -4;
  }
  *recv_key = decrypt_mppe_key(km1, km2, km3, keys.recv + 2, keys.recv[1] - 2u, recv_len);
  if (*recv_key == nullptr) {
    // The send key is already decrypted at this point. It is released again so that a caller who
    // sees an error has nothing to free.
    std::free(*send_key);
    *send_key = nullptr;
    *send_len = 0;
    *recv_len = 0;
    return -5;
  }
  return 0;
}

// --- passwords ------------------------------------------------------------

int add_pap(radius_packet *p, const char *password, unsigned int len, const uint8_t *secret,
            unsigned int secret_len) {
  if (len > 128) len = 128;
  // The password is padded with zeroes to whole blocks of 16: lengths 1 to 16 give 16, 17 gives
  // 32, and an empty password still fills one block. The cap of 128 above is the attribute's limit
  // in RFC 2865.
  unsigned int padded = len == 0 ? 16 : (len + 15) / 16 * 16;
  uint8_t hidden[128] = {};
  if (len > 0) std::memcpy(hidden, password, len);
  // The first mask depends on the authenticator now in the header, so those 16 bytes must stay as
  // they are until the packet is sent. op_finish_request leaves them alone except in an
  // Accounting-Request.
  const uint8_t *prev = hdr(p) + 4;  // the request authenticator
  for (unsigned int off = 0; off < padded; off += 16) {
    uint8_t b[16];
    md5(b, {{secret, secret_len}, {prev, 16}});
    for (int i = 0; i < 16; ++i) hidden[off + i] ^= b[i];
    // Each block's mask is the MD5 of the secret and the hidden block before it, so the blocks
    // have to be processed in order and prev must point at the result, not at the plain text.
    prev = hidden + off;
  }
  return add_internal(p, RADIUS_ATTR_USER_PASSWORD, hidden, padded) == 0 ? 0 : -1;
}

// The value is the identifier followed by the MD5 of identifier, password and challenge, 17 bytes
// in all. The identifier is the one in the header at this moment.
int add_chap(radius_packet *p, const char *password, unsigned int len) {
  uint8_t buf[512];
  uint8_t id = hdr(p)[1];
  if (len > 511) len = 511;
  buf[0] = id;
  if (len > 0) std::memcpy(buf + 1, password, len);
  unsigned int used = 1 + len;
  const uint8_t *challenge = hdr(p) + 4;
  unsigned int challenge_len = 16;
  // A CHAP-Challenge attribute takes precedence over the request authenticator, so it must be in
  // the packet before the password is added; one added later would not match the digest.
  if (const uint8_t *attr = op_find_attribute(p, RADIUS_ATTR_CHAP_CHALLENGE); attr != nullptr) {
    challenge = attr + 2;
    challenge_len = attr[1] - 2u;
  }
  if (challenge_len > sizeof buf - used) challenge_len = static_cast<unsigned int>(sizeof buf - used);
  std::memcpy(buf + used, challenge, challenge_len);
  used += challenge_len;
  uint8_t value[17];
  value[0] = id;
  md5(value + 1, {{buf, used}});
  return add_internal(p, RADIUS_ATTR_CHAP_PASSWORD, value, sizeof value) == 0 ? 0 : -1;
}

int op_add_password(radius_packet *p, int method, const char *password, unsigned int len, const uint8_t *secret,
                    unsigned int secret_len) {
  if (!valid(p) || (password == nullptr && len > 0)) return -1;
  switch (method) {
    case RADIUS_AUTH_CHAP:
      return add_chap(p, password, len);
    case RADIUS_AUTH_MSCHAP1: {
      uint8_t challenge[8], response[50];
      // The challenge is made up here, on the client's side, and sent along with the response, so
      // the server can compute the same response from its own copy of the password.
      do_mschap1(challenge, response, hdr(p)[1], password, len);
      if (op_add_vendor_attribute(p, RADIUS_VENDOR_MICROSOFT, RADIUS_MS_CHAP_CHALLENGE, challenge, 8) != 0) return -1;
      if (op_add_vendor_attribute(p, RADIUS_VENDOR_MICROSOFT, RADIUS_MS_CHAP_RESPONSE, response, 50) != 0) return -1;
      return 0;
    }
    case RADIUS_AUTH_MSCHAP2: {
      // The user name enters the MS-CHAPv2 hash, so User-Name must be added before the password.
      // The pointer leads into the packet and is used up before the first add below, which may
      // move the data.
      const uint8_t *user = op_find_attribute(p, RADIUS_ATTR_USER_NAME);
      if (user == nullptr) {
        log_message(2, "%s Missing username attribute for MSCHAPv2\n", T);
        return -1;
      }
      uint8_t challenge[16], response[50];
      do_mschap2(challenge, response, hdr(p)[1], reinterpret_cast<const char *>(user + 2), user[1] - 2u, password,
                 len);
      if (op_add_vendor_attribute(p, RADIUS_VENDOR_MICROSOFT, RADIUS_MS_CHAP_CHALLENGE, challenge, 16) != 0) return -1;
      if (op_add_vendor_attribute(p, RADIUS_VENDOR_MICROSOFT, RADIUS_MS_CHAP2_RESPONSE, response, 50) != 0) return -1;
      return 0;
    }
    default:
      if (method != RADIUS_AUTH_PAP) log_message(2, "%s Unknown auth type: %d, using default PAP.\n", T, method);
      // Only PAP uses the secret. The CHAP methods neither need nor check it, so the test belongs
      // to this branch.
      if (secret == nullptr && secret_len > 0) return -1;
      return add_pap(p, password, len, secret, secret_len);
  }
}

// --- authenticators -------------------------------------------------------

// Adds the Message-Authenticator, or recomputes the one already there (a
// second finish must not add a second one): 0, or -1 when it cannot be added.
int sign_message_authenticator(radius_packet *p, const uint8_t *secret, unsigned int secret_len) {
  uint8_t *ma = op_find_attribute(p, RADIUS_ATTR_MESSAGE_AUTHENTICATOR);
  // 18 is the two header bytes plus the 16 of the MAC. The MAC is computed with its own field set
  // to zero, so an old value has to be wiped before the packet is hashed again.
  if (ma != nullptr && ma[1] == 18) {
    std::memset(ma + 2, 0, 16);
  } else {
    static const uint8_t zeros[16] = {};
    if (add_internal(p, RADIUS_ATTR_MESSAGE_AUTHENTICATOR, zeros, 16) != 0) {
      log_message(2,
                  "%s Failed to add Message-Authenticator attribute while finishing  the packet, continuing "
                  "without it\n",
                  T);
      write_length(p);
      return -1;
    }
    // The new attribute is the last in the index. It is looked up after the append because only
    // then is the address of the data settled.
    ma = attribute_index(p)[attribute_count(p) - 1];
  }
  // The length field is among the bytes the HMAC covers, so it must already include the 18 bytes
  // of this attribute.
  write_length(p);
  uint8_t mac[16];
  hmac_md5(hdr(p), static_cast<int>(p->state.data->used), secret, static_cast<int>(secret_len), mac);
  std::memcpy(ma + 2, mac, 16);
  return 0;
}

// MD5 over the first four header bytes, an authenticator, the attributes and the secret. The
// authenticator is the request's when given, otherwise the 16 bytes standing in the packet itself.
// The packet's length field must be final by now, as it is hashed too.
void response_authenticator(const radius_packet *p, const uint8_t *request_auth, const uint8_t *secret,
                            unsigned int secret_len, uint8_t out[16]) {
  const uint8_t *h = hdr(p);
  const uint8_t *auth = request_auth != nullptr ? request_auth : h + 4;
  uint32_t used = p->state.data->used;
  md5(out, {{h, 4}, {auth, 16}, {h + kHeaderLength, used - kHeaderLength}, {secret, secret != nullptr ? secret_len : 0}});
}

int op_finish_request(radius_packet *p, const uint8_t *secret, unsigned int secret_len) {
  if (!valid(p)) return -1;
  uint8_t *h = hdr(p);
  if (h[0] == RADIUS_ACCOUNTING_REQUEST) {
    // An Accounting-Request has no random authenticator: the field is the MD5 of the whole packet
    // with these 16 bytes at zero, followed by the secret. It therefore has to be computed after
    // the last attribute is added, and again after any change.
    std::memset(h + 4, 0, 16);
    write_length(p);
    uint8_t auth[16];
    md5(auth, {{h, p->state.data->used}, {secret, secret != nullptr ? secret_len : 0}});
    std::memcpy(h + 4, auth, 16);
    return 0;
  }
  write_length(p);
  if (secret == nullptr || secret_len == 0) {
    // An Access-Request always carries a Message-Authenticator: without a
    // secret it cannot, and the request is not fit to send.
    return h[0] == RADIUS_ACCESS_REQUEST ? -1 : 0;
  }
  int signed_ok = sign_message_authenticator(p, secret, secret_len);
  // The code is read through hdr(p) again because signing may have moved the data and left h
  // pointing at the old block. For codes other than Access-Request a missing signature is
  // tolerated and the result is 0.
  return signed_ok != 0 && hdr(p)[0] == RADIUS_ACCESS_REQUEST ? -1 : 0;
}

// The order of the steps matters. The HMAC covers the request's authenticator, so that goes into
// the header first; the response authenticator covers the finished Message-Authenticator, so it is
// computed last and then takes the place of the request's.
int op_finish_response(radius_packet *p, const uint8_t *secret, unsigned int secret_len, const uint8_t *req_auth) {
  if (!valid(p)) return -1;
  write_length(p);
  if (req_auth != nullptr) std::memmove(hdr(p) + 4, req_auth, 16);
  if (secret != nullptr && secret_len > 0) sign_message_authenticator(p, secret, secret_len);
  uint8_t auth[16];
  response_authenticator(p, req_auth, secret, secret_len, auth);
  std::memcpy(hdr(p) + 4, auth, 16);
  return 0;
}

const uint8_t *op_get_data(const radius_packet *p) { return valid(p) ? hdr(p) : nullptr; }

int op_get_length(const radius_packet *p) { return valid(p) ? static_cast<int>(p->state.data->used) : -1; }

radius_packet *parse_bytes(const uint8_t *data, unsigned int length, bool whole_buffer);

radius_packet *op_clone(const radius_packet *p) {
  if (!valid(p)) return nullptr;
  // Parsing the packet's own bytes gives the copy its own data and index. The whole buffer is
  // taken because the header's length field may be out of date before the packet is finished. The
  // caller destroys the copy.
  return parse_bytes(hdr(p), p->state.data->used, true);
}

// Returns 0 for a genuine answer, -1 for unusable arguments, -2 for a bad Message-Authenticator
// and -3 for a bad response authenticator. The request must still hold the authenticator it was
// sent with, because both checks are computed from it.
int op_verify_response(const radius_packet *resp, const uint8_t *secret, unsigned int secret_len,
                       const radius_packet *request) {
  if (!valid(resp) || !valid(request) || secret == nullptr || secret_len == 0) return -1;
  const uint8_t code = hdr(resp)[0];
  const bool access_answer =
      code == RADIUS_ACCESS_ACCEPT || code == RADIUS_ACCESS_REJECT || code == RADIUS_ACCESS_CHALLENGE;
  int found = 0;
  uint8_t *ma = nullptr;
  for (uint32_t i = 0; i < attribute_count(resp); ++i) {
    if (attribute_index(resp)[i][0] == RADIUS_ATTR_MESSAGE_AUTHENTICATOR) {
      ++found;
      if (ma == nullptr) ma = attribute_index(resp)[i];
    }
  }
  // An answer to an Access-Request must be signed exactly once, so that a
  // forged answer cannot pass on a colliding response authenticator alone.
  if (access_answer && found != 1) {
    log_message(1, "%s response packet Message-Authenticator attribute mismatch!\n", T);
    return -2;
  }
  if (found > 0) {
    log_message(4, "%s Found Message-Authenticator, length: %d\n", T, ma[1]);
    // The check needs the field zeroed and the request's authenticator in the header, so it works
    // on a copy and leaves the response as received. A wrong length or a second occurrence yields
    // no copy and counts as a mismatch.
    radius_packet *copy = ma[1] == 18 && found == 1 ? op_clone(resp) : nullptr;
    uint8_t *copy_ma = copy != nullptr ? op_find_attribute(copy, RADIUS_ATTR_MESSAGE_AUTHENTICATOR) : nullptr;
    bool ok = false;
    if (copy_ma != nullptr) {
      std::memset(copy_ma + 2, 0, 16);
      std::memcpy(hdr(copy) + 4, hdr(request) + 4, 16);
      uint8_t mac[16];
      hmac_md5(hdr(copy), static_cast<int>(copy->state.data->used), secret, static_cast<int>(secret_len), mac);
      ok = std::memcmp(mac, ma + 2, 16) == 0;
    }
    radius_packet_destroy(copy);
    if (!ok) {
      log_message(1, "%s response packet Message-Authenticator attribute mismatch!\n", T);
      return -2;
    }
  }
  // Answers of other kinds that carry no Message-Authenticator come straight here, and this digest
  // is then their only check.
  uint8_t auth[16];
  response_authenticator(resp, hdr(request) + 4, secret, secret_len, auth);
  if (std::memcmp(auth, hdr(resp) + 4, 16) != 0) {
    log_message(1, "%s radius response packet authenticator mismatch!\n", T);
    return -3;
  }
  return 0;
}

void install_operations(radius_packet *p) {
  p->set_code = op_set_code;
  p->set_identifier = op_set_identifier;
  p->add_attribute = op_add_attribute;
  p->add_password = op_add_password;
  p->add_uint32 = op_add_uint32;
  p->add_vendor_attribute = op_add_vendor_attribute;
  p->copy_attribute = op_copy_attribute;
  p->add_eap_message = op_add_eap_message;
  p->get_eap_message = op_get_eap_message;
  p->foreach_attribute = op_foreach_attribute;
  p->foreach_vendor_attribute = op_foreach_vendor_attribute;
  p->find_attribute = op_find_attribute;
  p->get_combined_attr = op_get_combined_attr;
  p->get_mppe_keys = op_get_mppe_keys;
  p->finish_request = op_finish_request;
  p->finish_response = op_finish_response;
  p->get_data = op_get_data;
  p->get_length = op_get_length;
  p->clone = op_clone;
  p->verify_response = op_verify_response;
}

// A packet object around the given header, without authenticator work.
radius_packet *create_raw(uint32_t capacity, uint32_t max_attributes, const uint8_t header[20]) {
  auto *p = static_cast<radius_packet *>(std::calloc(1, sizeof(radius_packet)));
  if (p == nullptr) {
    log_message(1, "%s Failed allocating space for radius packet context!\n", T);
    return nullptr;
  }
  // Room for the header is added to the requested capacity. If the sum would exceed 32 bits the
  // maximum is asked for, so it cannot wrap to a tiny buffer.
  p->state.data = buffer_create(capacity > UINT32_MAX - kHeaderLength ? UINT32_MAX : capacity + kHeaderLength);
  // This only sets the initial room: 24 attributes reserve 24 pointers, while 256 becomes 0 and
  // the index starts empty. It grows with each add beyond that.
  p->state.attrs = buffer_create((max_attributes % 256) * static_cast<uint32_t>(sizeof(uint8_t *)));
  if (p->state.data == nullptr || p->state.attrs == nullptr || buffer_append(p->state.data, header, kHeaderLength) != 0) {
    log_message(1, "%s Failed allocating space for radius packet!\n", T);
    buffer_destroy(p->state.data);
    buffer_destroy(p->state.attrs);
    std::free(p);
    return nullptr;
  }
  // Both fields are plain copies of the data pointer. Code that lets the buffer move must set them
  // again, as add_internal does.
  p->state.bytes = p->state.data->data;
  p->header = p->state.data->data;
  install_operations(p);
  return p;
}

// Parses length bytes: a received datagram (whole_buffer false: the header's
// length field rules) or a packet's own bytes (true: every byte is kept).
radius_packet *parse_bytes(const uint8_t *data, unsigned int length, bool whole_buffer) {
  if (data == nullptr || length < kHeaderLength) {
    log_message(2, "%s packet data is shorter than header - dropping\n", T);
    return nullptr;
  }
  unsigned int declared = get_be16(data + 2);
  unsigned int end = length;
  if (!whole_buffer) {
    if (declared > length) {
      log_message(2, "%s packet data is shorter (%d) than specified length (%d)- dropping\n", T,
                  static_cast<int>(length), static_cast<int>(declared));
      return nullptr;
    }
    if (declared < kHeaderLength) {
      log_message(2, "%s packet data is shorter than header - dropping\n", T);
      return nullptr;
    }
    // Bytes after the declared length are ignored as padding: of 50 received bytes with a declared
    // length of 44, the last 6 are dropped.
    end = declared;
  }
  // The capacity covers the whole packet, so the append below does not move the data, and the
  // pointers put in the index stay valid.
  radius_packet *p = create_raw(end - kHeaderLength, 24, data);
  if (p == nullptr || buffer_append(p->state.data, data + kHeaderLength, end - kHeaderLength) != 0) {
    log_message(1, "%s failed preallocation packet for parsing\n", T);
    radius_packet_destroy(p);
    return nullptr;
  }
  p->state.bytes = p->header = p->state.data->data;
  uint8_t *bytes = p->state.data->data;
  unsigned int off = kHeaderLength;
  while (off < end) {
    unsigned int remain = end - off;
    unsigned int alen = remain >= 2 ? bytes[off + 1] : 0;
    // A length below 2 would not get past the attribute's own header, and 0 would keep the loop on
    // the same spot for ever. A final attribute of just two bytes is accepted only from a packet's
    // own bytes, because add_internal can create one with an empty value.
    bool ok = (remain >= 3 || (whole_buffer && remain == 2)) && alen >= 2 && alen <= remain;
    if (!ok) {
      log_message(2, "%s packet contains invalid attribute data at offset (%d)\n", T, static_cast<int>(off));
      radius_packet_destroy(p);
      return nullptr;
    }
    if (buffer_ensure_space(p->state.attrs, sizeof(uint8_t *)) != 0) {
      log_message(1, "%s failed registering attribute pointer, parsing stopped\n", T);
      radius_packet_destroy(p);
      return nullptr;
    }
    index_attribute(p, bytes + off);
    off += alen;
  }
  return p;
}

}  // namespace

extern "C" {

DEVICE_EXPORT struct radius_packet *radius_packet_create2(uint32_t capacity, uint32_t max_attributes, uint8_t code,
                                                          uint8_t identifier) {
  // The length field is big-endian, so 0 and 20 describe a packet that is only a header. The
  // remaining 16 bytes are filled in below.
  uint8_t header[20] = {code, identifier, 0, kHeaderLength};
  // The request authenticator must be unpredictable (RFC 2865 3): it keys
  // the password hiding and the answer's authenticator.
  random_bytes(header + 4, 16);
  return create_raw(capacity, max_attributes, header);
}

DEVICE_EXPORT struct radius_packet *radius_packet_create(uint8_t code, uint8_t identifier) {
  return radius_packet_create2(1024, 24, code, identifier);
}

DEVICE_EXPORT struct radius_packet *radius_packet_parse(const uint8_t *data, unsigned int length) {
  return parse_bytes(data, length, false);
}

// Pointers obtained from get_data or find_attribute die with the packet; combined attributes and
// decrypted keys are separate blocks and live on.
DEVICE_EXPORT void radius_packet_destroy(struct radius_packet *p) {
  if (p == nullptr) return;
  buffer_destroy(p->state.data);
  buffer_destroy(p->state.attrs);
  std::free(p);
}

// The length must be exactly 6, two header bytes and four of value; anything else gives -1 and
// leaves out untouched. With a null out it only tests the length.
DEVICE_EXPORT int radius_attribute_get_uint32(const uint8_t *attribute, uint32_t *out) {
  if (attribute == nullptr || attribute[1] != 6) return -1;
  if (out != nullptr) *out = get_be32(attribute + 2);
  return 0;
}

}  // extern "C"

namespace radwire {

void md5(uint8_t out[16], std::initializer_list<Range> parts) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  for (const Range &r : parts) {
    // Empty ranges are skipped, so a null pointer with length 0 is allowed. The authenticator
    // functions rely on this when there is no secret.
    if (r.length > 0) MD5_Update(&ctx, r.data, r.length);
  }
  MD5_Final(out, &ctx);
}

}  // namespace radwire
