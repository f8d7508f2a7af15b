// The search path of outside commands run by name (execvp, sh -c).
#pragma once

namespace platform {

// Device profile: PATH is left as the login set it.
// Host profile: PATH becomes the staged root's /sbin, /usr/sbin, /bin and
// /usr/bin, then this machine's /usr/bin and /bin, so that a command such as
// reboot is found as the root's stand-in and never in this machine's /sbin.
void use_command_search_path();

}  // namespace platform
