// Test seam of the reboot file writer.
#pragma once

// Called after each step of writing a new pair (1 temporary file made,
// 2 written, 3 synced, 4 renamed, 5 directory synced); null in the daemon.
// Power-cut tests end the writing process there.
extern void (*reboot_write_hook)(int step);
