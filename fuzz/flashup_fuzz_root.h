// The device root of the firmware updater's fuzz targets: a mkdtemp
// directory named by DEVICE_ROOT with a small partition table (kernel mtd1 and
// rootfs mtd2 of 64 KiB, "FIS and config" mtd4 of 128 KiB), the partitions as
// files, the device version and /tmp; removed once the fuzzer process has
// ended, however it ends. Standard output goes to /dev/null (the checks print
// a line for most failures).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

inline const std::string &flashup_fuzz_root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/flashupfuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    std::string r = tmpl;
    for (const char *d : {"/proc", "/dev", "/tmp", "/usr", "/usr/lib", "/var", "/var/flash"})
      if (mkdir((r + d).c_str(), 0700) != 0) abort();
    auto write = [&](const char *fixed, const std::string &text) {
      FILE *f = std::fopen((r + fixed).c_str(), "wb");
      if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
      std::fclose(f);
    };
    write("/proc/mtd",
          "dev:    size   erasesize  name\n"
          "mtd1: 00010000 00010000 \"kernel\"\n"
          "mtd2: 00010000 00010000 \"rootfs\"\n"
          "mtd4: 00020000 00010000 \"FIS and config\"\n");
    write("/usr/lib/version", "XS.ar7240.v1.0.0\n");
    for (int i : {1, 2, 4}) {
      std::string dev = r + "/dev/mtd" + std::to_string(i);
      int fd = open(dev.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ftruncate(fd, i == 4 ? 0x20000 : 0x10000) != 0) abort();
      close(fd);
      if (link(dev.c_str(), (r + "/dev/mtdblock" + std::to_string(i)).c_str()) != 0) abort();
    }
    setenv("DEVICE_ROOT", r.c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) abort();
    int fds[2];
    if (pipe(fds) != 0) abort();
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
      close(fds[1]);
      char c;
      while (read(fds[0], &c, 1) != 0) {
      }
      std::error_code ec;
      std::filesystem::remove_all(r, ec);
      _exit(0);
    }
    close(fds[0]);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return r;
  }();
  return root;
}
