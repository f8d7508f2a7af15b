# The kernel log of the simulated device: /proc/kmsg as a FIFO, which the
# system log daemon reads and a test (or a simulated kernel) writes.
[ -e "$ROOT/proc/kmsg" ] || mkfifo "$ROOT/proc/kmsg"
