// The module name (which plug-in is being called) and the SIGSEGV handler
// that reports it.
#pragma once

namespace tessera {

// Sets the process-wide module name ("none" at start). The name is copied
// into a fixed buffer, so the crash handler never reads a plug-in's memory
// after its library was closed.
void set_module_name(const char *name);
const char *module_name();

// Installs the handler for SIGSEGV. It is async-signal-safe: it formats into
// fixed buffers, writes with write(2) and ends the process with _exit(1).
void install_crash_handler();

}  // namespace tessera
