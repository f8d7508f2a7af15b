// The radio plug-in's script for any configuration text: it is generated
// without fault, it is framed by plugin_start and plugin_stop, and every
// command block carries the quoted trace of its own command.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "jotter.h"
#include "paramdb.h"
#include "radio.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

bool starts(const std::string &s, size_t pos, const char *what) { return s.compare(pos, strlen(what), what) == 0; }

// Walks the blocks of one function body from pos up to "\ttrue\n}\n".
void check_body(const std::string &s, size_t &pos) {
  static const std::string open = "\t$debug \"Run once '";
  while (!starts(s, pos, "\ttrue\n}\n")) {
    require(starts(s, pos, open.c_str()));
    size_t label_end = s.find("'\"\n\t$debug \"", pos + open.size());
    require(label_end != std::string::npos);
    std::string label = s.substr(pos + open.size(), label_end - pos - open.size());
    std::string tail = "\n\tif [ $? -eq 0 ]; then\n\t\t$debug \"'" + label + "' done.\"\n\telse\n\t\t$debug \"'" +
                       label + "' failed.\"\n\tfi\n";
    size_t body = label_end + 11;
    size_t end = s.find(tail, body);
    require(end != std::string::npos);
    // The quoted trace, a newline and a tab, the command: some split must
    // make the trace the command's quoting.
    std::string middle = s.substr(body, end - body);
    bool found = false;
    for (size_t split = middle.find("\n\t"); split != std::string::npos && !found;
         split = middle.find("\n\t", split + 1)) {
      char *quoted = shell_quote_escape(middle.c_str() + split + 2);
      require(quoted != nullptr);
      found = middle.compare(0, split, quoted) == 0 && strlen(quoted) == split;
      free(quoted);
    }
    require(found);
    pos = end + tail.size();
  }
  pos += 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    cfg_log_level(9);  // the defaults' lines would flood the run
    set_level(0);
    return true;
  }();
  (void)quiet;
  cfg_ctx *cfg = cfg_create_ctx(reinterpret_cast<const char *>(data), size);
  if (cfg == nullptr) return 0;
  const std::string script = radio::script_text(cfg);
  size_t pos = 0;
  require(starts(script, 0, "plugin_start() {\n"));
  pos = 17;
  check_body(script, pos);
  require(starts(script, pos, "plugin_stop() {\n"));
  pos += 16;
  check_body(script, pos);
  require(pos == script.size());
  (void)radio::find_country(cfg_get_value(cfg, "US", "radio.countrycode"));
  cfg_destroy_ctx(cfg);
  return 0;
}
