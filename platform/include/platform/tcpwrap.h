// The TCP wrappers library reads its access tables from fixed paths
// (/etc/hosts.allow, /etc/hosts.deny) that it keeps in two exported
// variables. In the host profile a program that loads the library points
// them at the staged root's files; in the device profile they stay as built.
#pragma once

namespace platform {

// Called once right after the library was opened with dlopen.
void tcpwrap_point_tables(void *handle);

}  // namespace platform
