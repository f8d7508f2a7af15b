#!/usr/bin/env bash
# Installs what is missing, builds the system, stages a device root with the
# sample configuration and product description in its flash, installs the
# system into it and brings it up as the boot scripts would: `tessera -e`
# executes the configuration, then the results are shown.
#   scripts/main-job.sh [ROOT]      (default: ./device-root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-$top/device-root}
build=$top/build
bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build"
rm -rf "$root"
"$top/scripts/stage-root" "$root" --install "$build"
echo "== staged device root: $root"
(cd "$root" && find . -path ./proc -prune -o -print | sort | sed 's|^\./||' | grep -v '^\.$')

# Boot: the boot scripts execute the configuration from flash.
export DEVICE_ROOT=$root
export LD_LIBRARY_PATH=$root/usr/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
echo "== boot: tessera -e"
status=0
"$root/sbin/tessera" -e || status=$?
echo "== tessera -e exited with status $status"

show() {
  if [ -e "$root$1" ]; then
    echo "== $1"
    cat "$root$1"
  else
    echo "== $1 (not written)"
  fi
}
show /tmp/system.cfg
show /etc/product
echo "== /etc/serial-no"
if [ -e "$root/etc/serial-no" ]; then od -An -c "$root/etc/serial-no"; else echo "(not written)"; fi
show /etc/startup.list
show /etc/udhcpc_services
for script in "$root"/etc/sysinit/*.conf; do
  [ -e "$script" ] || { echo "== /etc/sysinit: no plug-in scripts"; break; }
  show "/etc/sysinit/$(basename "$script")"
done
# The supplicant plug-in's profile files (mode 0400, root reads them).
for profile in "$root"/etc/wpasupplicant_*.conf; do
  [ -e "$profile" ] || break
  show "/etc/$(basename "$profile")"
done
# The run is shown whatever its status: without plug-ins the device halts.
