// The product description and the serial number that tessera publishes:
//   /etc/product    the flash store's product block, unchanged (tessera -e, -c, -Z)
//   /etc/serial-no  the MAC address of eth0 (or of the board's ixp0) as 12
//                   upper-case hexadecimal digits and a newline (tessera -e)
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

// One interface, laid out as the kernel's interface request record up to and
// including its hardware address.
struct iface_record {
  char name[16];           // NUL-terminated, NUL-padded
  struct sockaddr hwaddr;  // address family, then the MAC address in the first 6 data bytes
};

// The interfaces that have a hardware address, then the board's ixp0 and ixp1
// from its EEPROM when it can be read.
struct iface_list {
  struct iface_record *records;
  uint32_t count;
};

// Writes the product block of the active set (or, when it has none, of the
// backup set) to path ("-" for standard output; used as given, so callers
// resolve /etc/product with platform_path). 0, or -1 when neither set has a
// product block or the write fails.
int print_product(const char *path);

// Stores the file at path (used as given; it must not be empty) as the
// product block of both the active and the backup set. 0 when both sets were
// written, else -1.
int write_product(const char *path);

// Writes /etc/serial-no from the interface list; nothing when the list cannot
// be made, 13 zero bytes when it has neither eth0 nor ixp0.
void write_serial_no(void);

// The interface list, built on the first call from /proc/net/dev,
// SIOCGIFHWADDR and the board's EEPROM, and kept for the rest of the process;
// null when it cannot be made.
const struct iface_list *get_iface_list(void);

// Forgets the kept interface list (the next get_iface_list builds it again).
void iface_list_release(void);

#ifdef __cplusplus
}
#endif
