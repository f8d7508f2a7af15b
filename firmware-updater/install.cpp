// The install flow around the image: the log line of the check, the image's
// install scripts, the miniature root under /var and the switch into it.
#include "flashup.h"

#include "platform/hazard.h"
#include "platform/paths.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <link.h>
#include <set>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

extern char **environ;

namespace {

// What the miniature root holds of the running system, in order.
constexpr std::array<const char *, 7> kCopyList = {
    "/lib/ld-uClibc.so.0", "/lib/libc.so.0",    "/lib/libcrypt.so.0", "/sbin/flashup.real",
    "/lib/libz.so.1",      "/usr/lib/version", "/bin/busybox",
};

// Each name becomes a link to busybox in the miniature root's bin directory. The array size must
// match the list: a longer list does not compile, and a shorter one leaves null entries at the
// end, which build_miniroot would pass to symlink().
constexpr std::array<const char *, 105> kApplets = {
    "ash",      "basename", "cat",        "chgrp",    "chmod",    "chown",    "chroot",    "chvt",
    "clear",    "cmp",      "cp",         "cut",      "date",     "dd",       "deallocvt", "df",
    "dirname",  "dmesg",    "du",         "echo",     "egrep",    "env",      "expr",      "false",
    "fgrep",    "find",     "free",       "getty",    "grep",     "gunzip",   "gzip",      "halt",
    "head",     "hexdump",  "hostname",   "hwclock",  "id",       "ifconfig", "init",      "insmod",
    "install",  "kill",     "killall",    "klogd",    "ln",       "logger",   "login",     "ls",
    "lsmod",    "mkdir",    "mknod",      "mktemp",   "modprobe", "more",     "mount",     "mv",
    "openvt",   "pidof",    "ping",       "pivot_root", "poweroff", "ps",     "pwd",       "readlink",
    "reboot",   "reset",    "rm",         "rmdir",    "rmmod",    "route",    "sed",       "sh",
    "sleep",    "sort",     "strings",    "swapoff",  "swapon",   "sync",     "syslogd",   "tail",
    "tar",      "tee",      "telnet",     "test",     "time",     "top",      "touch",     "tr",
    "traceroute", "true",   "tty",        "umount",   "uname",    "uniq",     "uptime",    "usleep",
    "vi",       "watchdog", "wc",         "wget",     "which",    "whoami",   "xargs",     "yes",
    "zcat",
};

// Device nodes are for the updater alone.
constexpr mode_t kNodeMode = 0600;

std::string var(const char *sub) { return platform::path(std::string("/var") + sub); }

// An existing directory counts as a failure too, so build_miniroot does not accept a tree left by
// an earlier run.
bool make_dir(const std::string &path) { return ::mkdir(path.c_str(), 0777) == 0; }

#ifdef DEVICE_PROFILE_HOST
// Copies a file of this machine to the same path below `to` (host profile:
// the program's own runtime), making the directories on the way.
int copy_host_file(const std::string &from, const std::string &to) {
  std::string target = to + from;
  // The search starts behind the slash that joins the two paths, so `to` itself must already
  // exist. With to "/var" and from "/lib/x/libc.so" it starts at 5 and makes "/var/lib", then
  // "/var/lib/x"; the file name has no slash after it and is left alone.
  for (size_t slash = to.size() + 1; (slash = target.find('/', slash)) != std::string::npos; ++slash) {
    std::string dir = target.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -3;
  }
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) return 0;  // already there (a second name)
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    ::close(in);
    return -3;
  }
  char buf[65536];
  int rc = 0;
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) rc = -5;
    if (r <= 0) break;
    if (::write(out, buf, static_cast<size_t>(r)) != r) {
      rc = -5;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0) rc = -5;
  return rc;
}

// The program's runtime on this machine: its interpreter and every shared
// object it has loaded, so that its copy runs inside the miniature root.
std::vector<std::string> host_runtime() {
  std::set<std::string> files;
  // The callback has to be a plain function pointer, so the lambda captures nothing and gets the
  // set through the data argument. Returning 0 keeps the iteration going to the next object.
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *out = static_cast<std::set<std::string> *>(data);
        // The main program is usually listed with an empty name and the kernel's vdso without a
        // path; neither is a file to copy, so names must start with a slash.
        if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') out->insert(info->dlpi_name);
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_INTERP)
            out->insert(reinterpret_cast<const char *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr));
        return 0;
      },
      &files);
  std::vector<std::string> out;
  for (const std::string &f : files) {
    out.push_back(f);
    char real[PATH_MAX];
    // Both names are kept when a library is reached through a link: the loader looks for the
    // linked name, and copy_host_file puts a full copy at each path.
    if (::realpath(f.c_str(), real) != nullptr && f != real) out.push_back(real);
  }
  return out;
}
#endif

}  // namespace

// Runs a program and returns its exit code, or -1 when the list is empty, the start or the wait
// fails, or a signal ended it. argv[0] must be a path, because posix_spawn does not search PATH.
int spawn_and_wait(const std::vector<std::string> &argv, int stdin_fd) {
  if (argv.empty()) return -1;
  std::vector<char *> cargv;
  // posix_spawn wants writable char pointers; they point into this copy, which therefore has to
  // live until the call is done.
  std::vector<std::string> copy = argv;
  for (auto &a : copy) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int check_and_log(const char *path) {
  int rc = check_image_file(path);
  syslog(LOG_WARNING, "Firmware upgrade file '%s' checksuming %s.\n", path,
         rc == 0 ? "successful, image Ok" : "failed, image invalid");
  return rc;
}

// Runs an optional script and waits for it. An absent script counts as success (0), one without
// execute permission gives -1, otherwise the result is the exit code.
int run_script(const char *path) {
  std::string file = platform::path(path);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return 0;
  if (::access(file.c_str(), X_OK) != 0) return -1;
  // Sends out what is buffered so far, so that it appears before the output of the script.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("Can't run fork\n");
    std::exit(1);
  }
  if (pid == 0) {
    char *const argv[] = {file.data(), nullptr};
    ::execvp(file.c_str(), argv);
    std::perror("Execution failed\n");
    ::_exit(1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      // Stands for exit code 255, so a wait that fails is reported as a failed script.
      status = 0xff00;
      break;
    }
  }
  // The exit code sits in the second byte of the status: exit 3 gives 0x0300 and so 3. A script
  // killed by signal 9 has 0 there and becomes 137 below.
  int code = (status >> 8) & 0xff;
  if (!WIFEXITED(status) && code == 0) code = 128 + WTERMSIG(status);  // a killed script failed too
  if (code != 0) std::printf("Script execution failed (pid=%d), exit code [%d]\n", static_cast<int>(pid), code);
  return code;
}

// Copies a file to the same path below `prefix`, whose directories must exist. Returns -1 if the
// source cannot be opened, -3 for the target, -4 without memory and -5 for a read or write error;
// build_miniroot relies on -1 being distinct.
int copy_file(const char *path, const char *prefix) {
  std::string source = platform::path(path);
  std::string target = platform::path(std::string(prefix) + path);
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (out < 0) {
    ::close(in);
    return -3;
  }
  struct stat st;
  off_t size = ::fstat(in, &st) == 0 ? st.st_size : 0;
  constexpr size_t kBuffer = 100000;
  char *buf = static_cast<char *>(std::malloc(kBuffer));
  if (buf == nullptr) {
    ::close(in);
    ::close(out);
    return -4;
  }
  int rc = 0;
  off_t copied = 0;
  while (copied < size) {
    ssize_t r = ::read(in, buf, kBuffer);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      rc = -5;
      break;
    }
    if (r == 0) break;
    if (::write(out, buf, static_cast<size_t>(r)) != r) {
      rc = -5;
      break;
    }
    copied += r;
  }
  std::free(buf);
  ::close(in);
  // A delayed write error may show up only at close, so it counts as a failed copy.
  if (::close(out) != 0 && rc == 0) rc = -5;
  return rc;
}

int make_mtd_nodes(const char *directory) {
  std::string dir = platform::path(directory);
  for (int i = 0; i < 16; ++i) {
    std::string c = dir + "/mtd" + std::to_string(i);
    // Linux gives each MTD character device two minors, the even one for read and write; block
    // devices use one. Partition 3 is thus 90:6 here and 31:3 below.
    if (platform::hazard::mknod(c.c_str(), S_IFCHR | kNodeMode, makedev(90, 2 * i)) != 0) return -1;
    std::string b = dir + "/mtdblock" + std::to_string(i);
    if (platform::hazard::mknod(b.c_str(), S_IFBLK | kNodeMode, makedev(31, i)) != 0) return -2;
  }
  return 0;
}

// Builds the tree step by step and stops at the first failure without undoing earlier steps.
// Directories come before the nodes, mounts and files that go into them, since copy_file creates
// none.
int build_miniroot() {
  if (!make_dir(var("/oldroot"))) return -3;
  if (!make_dir(var("/sbin"))) return -4;
  if (!make_dir(var("/lib"))) return -5;
  if (!make_dir(var("/dev"))) return -6;
  // An absolute link target is looked up from the root in force at the time of use, so after the
  // switch this link leads to the new root.
  if (::symlink("/", platform::path("/tmp/tmp").c_str()) != 0) return -7;
  if (!make_dir(var("/proc"))) return -8;
  if (platform::hazard::mount("proc", var("/proc").c_str(), "proc", 0, nullptr) != 0) return -9;
  if (!make_dir(var("/usr"))) return -10;
  if (!make_dir(var("/usr/lib"))) return -11;
  if (make_mtd_nodes("/var/dev") != 0) return -1;
  if (!make_dir(var("/bin"))) return -12;
  for (const char *file : kCopyList)
    if (copy_file(file, "/var") != 0) return -2;
#ifdef DEVICE_PROFILE_HOST
  // This machine's build of the updater needs its own interpreter and
  // libraries inside, at the paths it was linked for.
  for (const std::string &file : host_runtime())
    if (copy_host_file(file, var("")) != 0) return -2;
#endif
  // This library is optional: -1, a source that cannot be opened, is tolerated at the end, while a
  // copy that breaks off still fails the build.
  int gcc = copy_file("/lib/libgcc_s.so.1", "/var");
  // The applet links below are created by bare name, so the working directory must be the new bin
  // directory.
  if (::chdir(var("/bin").c_str()) != 0) return -13;
  for (const char *applet : kApplets)
    if (::symlink("busybox", applet) != 0) return -14;
  return gcc != 0 && gcc != -1 ? -3 : 0;
}

// Returns only on failure: -3 when the root was not switched, -100 when the program could not
// start afterwards. argv[0] is looked up in the new root, so the program must have been copied
// there under that path.
int switch_root_and_exec(const char *new_root, const char *old_root, char *const argv[]) {
  std::fflush(nullptr);
  if (platform::hazard::pivot_root(platform::path(new_root).c_str(), platform::path(old_root).c_str()) != 0) {
    std::puts("pivot_root() failed!");
    return -3;
  }
  ::execv(argv[0], argv);
  std::puts("execv() failed!");
  return -100;
}
