// libhelm: length-framed datagrams over local sockets in the file system.
//
// One datagram carries one frame: a 32-bit payload length in host byte order
// followed by exactly that many payload bytes (a length of 0 is no frame).
// A receiver binds a socket at a path and drains it without blocking; a
// sender keeps one connected, non-blocking socket per process.
//
// Socket paths are fixed device paths ("/tmp/.tavo_send_alarm"). The socket
// file of a receiver is accessible to its owner only (mode 0600).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The buffer size socket_read() drains with.
#define SOCKET_INPUT_BUFFER_SIZE 1600

// Binds a local datagram socket at path (any file there is removed first).
// The descriptor, or -1.
DEVICE_EXPORT int socket_input_init(const char *path);
// One datagram into buffer without blocking: the bytes received, or 0.
DEVICE_EXPORT int socket_input_read_single(int fd, void *buffer, size_t size);
// The payload of the frame in the first count bytes of buffer, with its
// length in *length; null (and *length 0) when they hold no valid frame.
DEVICE_EXPORT void *socket_input_extract(void *buffer, size_t count, uint32_t *length);
// Removes the socket file at path and closes fd (nothing when fd < 0 or path
// is null).
DEVICE_EXPORT void socket_input_shutdown(int fd, const char *path);

// Receives the payload of one valid frame.
typedef void (*socket_input_handler)(void *payload, uint32_t length);
// When fd is marked in read_set, drains the socket and hands each valid frame
// to handler; invalid frames are logged and skipped. Always 0.
DEVICE_EXPORT int socket_read(int fd, fd_set *read_set, socket_input_handler handler);

// Sends payload as one frame to the receiver at path: 0 when the datagram was
// delivered, -1 otherwise (no retry, no queue).
DEVICE_EXPORT int socket_write(const void *payload, size_t length, const char *path);

#ifdef __cplusplus
}
#endif
