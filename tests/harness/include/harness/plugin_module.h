// Checks shared by the tests of every configuration plug-in: the module is
// loaded the way the configuration manager loads it, and exports nothing but
// its versioned get_plugin.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "harness/harness.h"
#include "plugin.h"

namespace harness {

// The plug-in's record, from a module opened with lazy binding; get_plugin
// must carry the interface's symbol version. *handle is for dlclose.
inline const plugin_record *open_plugin(const std::string &module, void **handle) {
  *handle = dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
  EXPECT_NE(*handle, nullptr) << dlerror();
  if (*handle == nullptr) return nullptr;
  auto versioned = reinterpret_cast<const plugin_record *(*)()>(dlvsym(*handle, "get_plugin", "K731_1_0"));
  EXPECT_NE(versioned, nullptr) << "get_plugin has no version K731_1_0";
  auto plain = reinterpret_cast<const plugin_record *(*)()>(dlsym(*handle, "get_plugin"));
  EXPECT_EQ(plain, versioned);
  return versioned != nullptr ? versioned() : nullptr;
}

// The dynamic symbols a module defines, with their versions, less the version
// definitions themselves.
inline std::set<std::string> exported_symbols(const std::string &module) {
  std::set<std::string> names;
  RunResult nm = run({"/usr/bin/nm", "-D", "--defined-only", module});
  EXPECT_TRUE(nm.exited && nm.status == 0) << nm.err;
  size_t pos = 0;
  while (pos < nm.out.size()) {
    size_t nl = nm.out.find('\n', pos);
    if (nl == std::string::npos) nl = nm.out.size();
    std::string line = nm.out.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    std::string name = line.substr(line.rfind(' ') + 1);
    if (name.find('@') != std::string::npos || name.empty()) {
      names.insert(name);
    } else if (line.find(" A ") == std::string::npos) {
      names.insert(name);  // an unversioned symbol; version definitions are absolute ("A")
    }
  }
  return names;
}

}  // namespace harness
