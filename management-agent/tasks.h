// The helpers of the server's tasks: child processes, whole files and the
// base64 coding of the data moved between them and the server.
#pragma once

#include <stddef.h>

#include "agent.h"

// Runs the program argv[0] (a device path, or a name searched in PATH) with
// argv and waits for exactly that child; its wait status in *status. -1 when
// it could not be started or waited for.
int run_helper(const char *const *argv, int *status);
// Runs "<manager> -r" with /dev/null as input and the file (created with mode
// 0600) as output. 0 only when it exited with status 0.
int capture_config(const char *manager, const char *file);
// A heap copy of the whole file (zero-terminated; *length without the zero),
// or null; an empty file fails.
char *load_file(const char *path, size_t *length);
int write_buffer_to_file(const char *path, const void *bytes, size_t length);

// Standard base64 with padding and no line breaks into out (4 x ceil(length /
// 3) + 1 bytes); the length of the text.
size_t base64_encode(const void *bytes, size_t length, char *out);
// The same into a new heap text; null (logged) when none was produced.
char *base64_encode_buffer(const void *bytes, size_t length);
// Decodes into a new zeroed buffer of floor(0.8 x length) bytes, skipping
// every character outside the alphabet and "="; padding only at the end (at
// most three). 0, or -1 (logged) for an alphabet character after padding, a
// fourth padding character, an incomplete last group or an overflow.
int base64_decode(const char *text, size_t length, unsigned char **out, size_t *out_length);

// Drives a transfer already added to the agent's multi handle (transfer.cpp).
int drive_download(struct agent_context *ctx);
