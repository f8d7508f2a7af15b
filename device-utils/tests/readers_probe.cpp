// A program that builds in the readers and XML writers instead of loading
// libhelm, the way the status CGI does: a small status document.
#include "helm_readers.h"
#include "helm_xml.h"

#include <cstdio>
#include <cstdlib>

int main() {
  char serial[64];
  char version[256];
  std::printf("<status>\n");
  xml_str_item("productName", product_name());
  xml_str_item("serial", read_serial_no(serial, sizeof serial));
  xml_str_item("firmware", read_firmware_version(version, sizeof version));
  char *name = escape_xml(tessera_get("snmpd.name") != nullptr ? tessera_get("snmpd.name") : "", nullptr);
  xml_str_item("name", name);
  std::free(name);
  std::printf("</status>\n");
  return 0;
}
