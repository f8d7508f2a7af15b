// /etc/serial-no: the MAC address of the first Ethernet interface.
#include "product.h"

#include "blob.h"
#include "jotter.h"
#include "platform/paths.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *kSerialFile = "/etc/serial-no";
constexpr size_t kSerialLength = 13;  // 12 hexadecimal digits and a newline

}  // namespace

extern "C" void write_serial_no(void) {
  const iface_list *list = get_iface_list();
  if (list == nullptr) return;

  char text[kSerialLength + 1] = {};
  for (uint32_t i = 0; i < list->count; ++i) {
    const iface_record &r = list->records[i];
    if (std::strcmp(r.name, "eth0") != 0 && std::strcmp(r.name, "ixp0") != 0) continue;
    const unsigned char *m = reinterpret_cast<const unsigned char *>(r.hwaddr.sa_data);
    std::snprintf(text, sizeof text, "%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    break;
  }
  // Without such an interface the file holds 13 zero bytes.
  const std::string path = platform::path(kSerialFile);
  blob b{reinterpret_cast<unsigned char *>(text), static_cast<uint32_t>(kSerialLength)};
  if (write_blob(path.c_str(), &b) != 0) log_message(2, "Cannot write %s\n", path.c_str());
}
