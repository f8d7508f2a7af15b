// tessera: reads, checks, changes and executes the device configuration.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "crash.h"
#include "jotter.h"
#include "options.h"
#include "paramdb.h"
#include "platform/paths.h"
#include "plugin_host.h"
#include "steps.h"

namespace tessera {

namespace {

constexpr const char *kTraceMarker = "/etc/tessera-trace";

const char *g_program = "tessera";  // argument 0, kept across a re-execution

// The state of one run, shared with the plug-in run's hooks.
struct run_state {
  const options *opts;
  cfg_ctx *store = nullptr;
  steps::flash_set *set = nullptr;
};

void apply_trace_switch(cfg_ctx *store) {
  std::string marker = platform::path(kTraceMarker);
  if (cfg_get_bool_value(store, 0, "tessera.trace")) {
    cfg_log_level(2);
    struct stat st;
    if (stat(marker.c_str(), &st) != 0) {
      int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
      if (fd < 0) {
        log_message_errno(1, "Cannot create file %s\n", kTraceMarker);
        return;
      }
      close(fd);
    }
    chmod(marker.c_str(), 0444);
  } else {
    cfg_log_level(4);
    unlink(marker.c_str());
  }
}

// Nothing could be started: run again with the next configuration type, by
// replacing this process with the running program itself. argv[0] may be a
// bare name found through PATH, so the program is taken from /proc/self/exe
// (the kernel's view of this process, not a device file) and argument 0 is
// passed on unchanged.
int fallback(void *arg) {
  auto *st = static_cast<run_state *>(arg);
  const options &o = *st->opts;
  if (o.has_execute_file) return -1;
  if (o.type == cfg_type::default_) {
    log_message(0, "System halted. Nothing to run.\n");
    return -1;
  }
  cfg_type next = o.type == cfg_type::active ? cfg_type::backup : cfg_type::default_;
  log_message(0, "Nothing to start up. Trying %s config\n", type_name(next));
  steps::destroy_store(st->store);
  st->store = nullptr;

  std::vector<std::string> args{g_program, "-e", "-t", type_name(next)};
  if (o.print) args.push_back("-r");
  if (o.checksum) args.push_back("-C");
  if (o.check) args.push_back("-c");
  if (o.has_debug) {
    args.push_back("-d");
    args.push_back("1");
  }
  if (o.write) args.push_back("-w");
  if (o.init_mode) args.push_back("-i");
  if (o.has_merge_file) {
    args.push_back("-m");
    args.push_back(o.merge_file);
  }
  if (o.has_overwrite_file) {
    args.push_back("-o");
    args.push_back(o.overwrite_file);
  }
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  execv("/proc/self/exe", argv.data());
  log_message_errno(1, "Cannot execute %s\n", g_program);
  return -1;
}

int hook_certificate(void *) { return steps::install_certificate(); }

int hook_save_running(void *arg, cfg_ctx *store) {
  return steps::save_running(store, static_cast<run_state *>(arg)->opts->type);
}

// Writes the dump of the store: with -C its MD5 digest first, with -r the text.
void print_store(cfg_ctx *store, const options &o) {
  if (!store) return;
  char *text = nullptr;
  uint32_t len = 0;
  if (cfg_dump(store, &text, &len) < 0 || (!text && len)) {
    free(text);
    return;
  }
  if (o.checksum) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    if (EVP_Digest(text ? text : "", len, md, &mdlen, EVP_md5(), nullptr) == 1) {
      for (unsigned i = 0; i < mdlen; ++i) printf("%02hhX", md[i]);
      printf("\n");
    }
  }
  if (o.print && len) fwrite(text, 1, len, stdout);
  fflush(stdout);
  free(text);
}

int dispatch(const options &o) {
  set_level(o.debug >= 1 ? 4 : 3);

  if (o.product_print) return steps::print_product(o.product_file.c_str());
  if (o.product_write) return steps::write_product(o.product_file.c_str());

  run_state st;
  st.opts = &o;
  int result = 0;

  st.set = steps::read_set(o.type);
  if (!st.set) {
    log_message(4, "cfg_read_blocks(): has failed.\n");
    st.set = steps::empty_set();
  }
  if (o.execute && !o.has_execute_file && o.type == cfg_type::default_) {
    // The default type executes the firmware's factory default text: the
    // flash holds no set of its own for it.
    std::string path = platform::path("/usr/etc/system.cfg");
    st.store = steps::load_file(path.c_str());
  } else {
    st.store = steps::store_from_set(st.set);
  }

  apply_trace_switch(st.store);

  if (o.execute && o.has_execute_file) {
    cfg_ctx *file_store = steps::load_file(o.execute_file.c_str());
    if (!file_store) {
      result = -1;
      goto done;
    }
    steps::destroy_store(st.store);
    st.store = file_store;
  }

  if (o.has_merge_file) {
    if (steps::merge_command(&st.store, o.merge_file.c_str(), o.type, st.set) < 0) result = -1;
  } else if (o.has_overwrite_file) {
    if (steps::overwrite_command(&st.store, o.overwrite_file.c_str(), o.type, st.set) < 0)
      result = -1;
  } else if (o.write) {
    if (steps::write_command(o.type, st.set) < 0) result = -1;
  }

  if (o.execute || o.check) {
    if (steps::publish_product() < 0) log_message(2, "Failed product file writing to file\n");
    if (o.execute) steps::write_serial_no();
    plugin_run_hooks hooks{hook_certificate, hook_save_running, fallback, &st};
    if (run_plugins(o, st.store, hooks) < 0) {
      result = -1;
      goto done;
    }
  }

  if (o.print || o.checksum) print_store(st.store, o);

done:
  steps::destroy_store(st.store);
  steps::free_set(st.set);
  return result;
}

}  // namespace

}  // namespace tessera

int main(int argc, char **argv) {
  using namespace tessera;
  install_crash_handler();
  if (argc > 0 && argv[0]) g_program = argv[0];
  log_message(4, "Running '%s'\n", g_program);
  steps::probe_flash();
  options opts;
  if (parse_options(argc, argv, opts) < 0) return 255;
  return dispatch(opts) < 0 ? 255 : 0;
}
