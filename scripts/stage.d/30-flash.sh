#!/usr/bin/env bash
# The simulated flash of a fresh root (docs/simulated-flash.md): the partition
# table /proc/mtd, one file per partition as /dev/mtdN with /dev/mtdblockN a
# second name of the same file, the simulator's state directory /var/flash,
# and the configuration partition holding the staged configuration and product
# description as a freshly initialised device holds them: both halves in the
# two-part block layout, the first half (generation 1) active, the second
# (generation 0) its backup.
set -euo pipefail
: "${ROOT:?}" "${CONFIG:?}" "${PRODUCT:?}"

mkdir -p "$ROOT/proc" "$ROOT/dev" "$ROOT/var/flash"

# An 8 MiB NOR flash with 64 KiB erase blocks.
cat >"$ROOT/proc/mtd" <<'EOF'
dev:    size   erasesize  name
mtd0: 00030000 00010000 "RedBoot"
mtd1: 00100000 00010000 "kernel"
mtd2: 00640000 00010000 "rootfs"
mtd3: 00060000 00010000 "cfg"
mtd4: 00020000 00010000 "FIS and config"
mtd5: 00010000 00010000 "EEPROM"
EOF

while read -r dev size _erase _name; do
  case $dev in mtd[0-9]:) ;; *) continue ;; esac
  n=${dev#mtd}; n=${n%:}
  rm -f "$ROOT/dev/mtd$n" "$ROOT/dev/mtdblock$n"
  truncate -s $((16#$size)) "$ROOT/dev/mtd$n"   # sparse: reads as zero bytes
  ln "$ROOT/dev/mtd$n" "$ROOT/dev/mtdblock$n"
done <"$ROOT/proc/mtd"

python3 - "$ROOT/dev/mtdblock3" "$CONFIG" "$PRODUCT" <<'EOF'
import struct, sys, zlib

device, config_file, product_file = sys.argv[1:4]
part_size = 0x60000 // 2

def header(magic, generation, name, length=0, crc=0):
    return (struct.pack(">II", magic, generation) + bytes(64)
            + name.encode().ljust(16, b"\0") + struct.pack(">II", length, crc))

def block(name, content):
    if not content:
        return header(0xabcd1234, 0, name)
    payload = zlib.compress(content, 9)
    return header(0xabcd1234, 0, name, len(payload), zlib.crc32(payload)) + payload

config = open(config_file, "rb").read()
product = open(product_file, "rb").read()
with open(device, "r+b") as f:
    for index, generation in ((0, 1), (1, 0)):
        part = (header(0x1111eeee, generation, "begin") + block("persist", b"")
                + block("product", product) + block("config", config)
                + header(0x12abcd34, 0, "end"))
        assert len(part) <= part_size
        f.seek(index * part_size)
        f.write(part)
EOF
