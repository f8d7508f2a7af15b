// The status CGI's request: a query and a cookie (split at the first zero
// byte of the input) give options whose values were in the query, a page row
// of the table, and a session name or a refusal that never holds '/'.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "front.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t zero = input.find('\0');
  std::string query = input.substr(0, zero);
  std::string cookie = zero == std::string::npos ? "" : input.substr(zero + 1);
  cookie = cookie.substr(0, cookie.find('\0'));

  query_options options;
  if (!parse_query(query.c_str(), &options)) return 0;
  for (const char *value : {options.page, options.devname, options.selected, options.cc, options.modulation, options.band}) {
    if (value != nullptr && (value[0] == '\0' || query.find(value) == std::string::npos)) abort();
  }
  const page_entry *row = find_page(&options);
  bool in_table = false;
  for (const page_entry *p = page_table; p->name != nullptr; ++p) in_table |= p == row;
  if (!in_table || row->handler == nullptr) abort();
  if (options.page != nullptr && row != &page_table[0] && strcmp(row->name, options.page) != 0) abort();
  free_query(&options);

  std::string token = session_token(cookie.c_str());
  if (token.find('/') != std::string::npos) abort();
  if (!token.empty() && token.compare(0, 7, "SESSION") != 0) abort();
  return 0;
}
