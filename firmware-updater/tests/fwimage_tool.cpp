// fwimage: writes a firmware image for tests and manual runs.
//
//   fwimage OUT VERSION ELEMENT...      a firmware image
//   fwimage --product OUT VERSION FILE  a product-file image of FILE
//
// ELEMENT is one of
//   flash:NAME:INDEX:SIZE:FILE   a flash record for MTD partition INDEX of SIZE bytes
//   file:NAME:FILE               a record for /tmp ("upgrade" for a tar archive, "/name" for a file)
#include "image_builder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fwimage: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> split(const std::string &s, size_t parts) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (out.size() + 1 < parts) {
    size_t c = s.find(':', pos);
    if (c == std::string::npos) break;
    out.push_back(s.substr(pos, c - pos));
    pos = c + 1;
  }
  out.push_back(s.substr(pos));
  return out;
}

[[noreturn]] void usage() {
  std::fputs("usage: fwimage OUT VERSION [flash:NAME:INDEX:SIZE:FILE | file:NAME:FILE]...\n"
             "       fwimage --product OUT VERSION FILE\n",
             stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string bytes, out;
  if (!args.empty() && args[0] == "--product") {
    if (args.size() != 4) usage();
    out = args[1];
    bytes = fwimage::product_image(args[2], slurp(args[3]));
  } else {
    if (args.size() < 2) usage();
    out = args[0];
    std::vector<std::string> elements;
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i].rfind("flash:", 0) == 0) {
        auto f = split(args[i].substr(6), 4);
        if (f.size() != 4) usage();
        elements.push_back(fwimage::flash_record(f[0], static_cast<uint32_t>(std::stoul(f[1], nullptr, 0)),
                                                 static_cast<uint32_t>(std::stoul(f[2], nullptr, 0)),
                                                 slurp(f[3])));
      } else if (args[i].rfind("file:", 0) == 0) {
        auto f = split(args[i].substr(5), 2);
        if (f.size() != 2) usage();
        elements.push_back(fwimage::file_record(f[0], slurp(f[1])));
      } else {
        usage();
      }
    }
    bytes = fwimage::image(args[1], elements);
  }
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o << bytes;
  if (!o.flush()) {
    std::fprintf(stderr, "fwimage: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
