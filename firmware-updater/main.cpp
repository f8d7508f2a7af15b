// flashup: checks the firmware image /tmp/flashup.bin and installs it.
//
//   -c  check only
//   -m  install: the image's pre-install script, the miniature root under
//       /var, and this program again with -f inside it
//   -f  write the flash, run the post-install script and reboot
//   -F  passed on from the -m run to the -f run
#include "flashup.h"

#include "platform/hazard.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/reboot.h>
#include <syslog.h>
#include <unistd.h>

namespace {

void usage() {
  std::puts("Usage: \t-m - create miniroot fs and exec flashup -f");
  std::puts("\t-f - write to flash memory (only in miniroot)");
  std::puts("\t-c - only check flashup file)");
}

// Reboots into whatever the flash now holds; returns only when the reboot
// call does.
void reboot_system() {
  std::fflush(nullptr);
  ::sync();
  platform::hazard::reboot(RB_AUTOBOOT);
}

int install(char *argv0) {
  if (run_script(kPreInstall) != 0) {
    std::puts("preinstall scripts failed\n. Exiting.");
    return -4;
  }
  syslog(LOG_WARNING, "Firmware upgrade file '%s' is written on the flash permanently. Please stand by...\n",
         kImagePath);
  if (build_miniroot() != 0) return -3;
  char dash_f[] = "-f", dash_force[] = "-F";
  char *argv[] = {argv0, dash_f, g_options.force ? dash_force : nullptr, nullptr};
  switch_root_and_exec("/var/", "/var/oldroot", argv);
  std::printf("err: %s\n", std::strerror(errno));
  std::puts("exec failed -- rebooting system...");
  reboot_system();
  return -100;
}

int write_and_reboot() {
  std::puts("*** Writing to flash ***");
  std::fflush(stdout);
  write_image_file(kImagePath);
  ::sync();
  run_script(kPostInstall);
  std::puts("Rebooting system...");
  reboot_system();
  return -101;
}

int run(int argc, char **argv) {
  int opt;
  while ((opt = getopt(argc, argv, "mfcF")) != -1) {
    switch (opt) {
      case 'm': g_options.install = true; break;
      case 'f': g_options.write = true; break;
      case 'c': g_options.check = true; break;
      case 'F': g_options.force = true; break;
      default: usage(); break;
    }
  }
  if (argv[0] == nullptr || argv[0][0] != '/') {
    std::puts("Please use full path for this program!");
    return -101;
  }
  // -c wins over -m: a check-only run unpacks nothing either.
  if (g_options.check) g_options.install = false;
  // The install scripts come with the image being installed, nothing else:
  // whatever lies at their names before the check is removed.
  if (g_options.install) {
    ::unlink(platform::path(kPreInstall).c_str());
    ::unlink(platform::path(kPostInstall).c_str());
  }
  if (check_and_log(kImagePath) != 0) {
    // A run meant to end in a reboot reboots also with a bad image (the
    // device must not stay in the miniature root).
    if (g_options.write && !g_options.check && !g_options.install) {
      std::puts("Rebooting system...");
      reboot_system();
      return -101;
    }
    return -2;
  }
  if (g_options.check) return 0;
  if (g_options.install) return install(argv[0]);
  if (g_options.write) return write_and_reboot();
  return 0;
}

}  // namespace

int main(int argc, char **argv) { return run(argc, argv) & 0xff; }
