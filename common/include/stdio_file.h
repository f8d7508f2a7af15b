// Owns a stdio stream opened for reading and closes it at scope end.
#pragma once

#include <cstdio>
#include <string>

struct read_file_owner {
  FILE *fp;
  explicit read_file_owner(const std::string &path) : fp(std::fopen(path.c_str(), "r")) {}
  ~read_file_owner() {
    if (fp != nullptr) std::fclose(fp);
  }
  read_file_owner(const read_file_owner &) = delete;
  read_file_owner &operator=(const read_file_owner &) = delete;
};
