// Test names for tables of cases keyed by a text: the case's number and the
// text's letters and digits.
#pragma once

#include <cctype>
#include <string>

inline std::string case_name(size_t index, const char *text) {
  std::string name = "c" + std::to_string(index) + "_";
  for (const char *p = text; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}
