#!/usr/bin/env bash
# What the firmware updater finds on a device (docs/firmware-updater.md):
# the boot loader's FIS directory in "FIS and config" (mtd4), the files of the
# miniature root's copy list (placeholder device libraries, Debian's static
# busybox as /bin/busybox) and Debian's tar as /bin/tar.
set -euo pipefail
: "${ROOT:?}"

mkdir -p "$ROOT/lib" "$ROOT/bin" "$ROOT/sbin"
for lib in ld-uClibc.so.0 libc.so.0 libcrypt.so.0 libz.so.1; do
  echo "placeholder device library $lib" >"$ROOT/lib/$lib"
done
if [ -x /bin/busybox ]; then cp /bin/busybox "$ROOT/bin/busybox"; fi
ln -sf /usr/bin/tar "$ROOT/bin/tar"

# The FIS directory: 8 entries of 256 bytes at offset 0 of a partition of
# 128 KiB (name, data length at 32, file checksum at 252), unused ones 0xff.
python3 - "$ROOT/proc/mtd" "$ROOT/dev/mtdblock4" <<'PY'
import re, struct, sys
table, device = sys.argv[1:3]
parts = {}
for line in open(table):
    m = re.match(r'mtd(\d+): ([0-9a-f]+) ([0-9a-f]+) "(.*)"', line)
    if m:
        parts[m.group(4)] = int(m.group(2), 16)
entries = b""
for name in ("RedBoot", "kernel", "rootfs", "cfg"):
    if name not in parts:
        continue
    e = bytearray(256)
    e[0:len(name)] = name.encode()
    struct.pack_into(">I", e, 32, parts[name])
    entries += bytes(e)
entries += b"\xff" * (8 * 256 - len(entries))
size = parts.get("FIS and config", 0)
offset = 131072 if size > 131072 else 0
with open(device, "r+b") as f:
    f.seek(offset)
    f.write(entries)
PY
