#!/usr/bin/env bash
# Installs the cross compiler and emulator for one target and lays out its
# libraries in a sysroot, from Debian's packages for that architecture.
#   scripts/cross-sysroot.sh s390x|armhf [sysroot directory]
#
# The target's -dev packages cannot be installed beside this machine's own
# (Multi-Arch: same wants equal versions), so they are downloaded and
# unpacked into the sysroot instead; the C library, libgcc and libstdc++ come
# from the cross toolchain's own directory (/usr/<triplet>), which the
# emulator uses as its root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: cross-sysroot.sh s390x|armhf [sysroot]}
case $arch in
  s390x) triplet=s390x-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) echo "cross-sysroot: unknown target '$arch' (s390x or armhf)" >&2; exit 2 ;;
esac
sysroot=${2:-$top/build-cross/$arch/sysroot}

# The libraries the deliverables and the tests link against, for the target.
packages=(zlib1g-dev libssl-dev libcurl4-openssl-dev libsnmp-dev liboop-dev libiw-dev libwrap0-dev
  libpugixml-dev libgtest-dev libgmock-dev libcrypt-dev)
# Components may add target libraries of their own, one file each.
for list in "$top"/scripts/deps.d/*.cross; do
  [ -f "$list" ] || continue
  while read -r line; do
    line=${line%%#*}
    for p in $line; do packages+=("$p"); done
  done < "$list"
done
# Given by the cross toolchain, or programs the sysroot does not need.
skip='^(libc6|libc6-dev|libgcc-s1|libstdc\+\+6|gcc-12-base|linux-libc-dev|libc-dev-bin|dpkg|perl|perl-base|procps|tar|rpcsvc-proto)$'

host_tools=(g++-$triplet qemu-user)
missing=()
for p in "${host_tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
need_update=0
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  dpkg --add-architecture "$arch"
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "cross-sysroot: needs root to install ${missing[*]} and add architecture $arch" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  [ ${#missing[@]} -gt 0 ] && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

stamp=$sysroot/.packages
want=$(printf '%s\n' "${packages[@]}" | sort -u)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

# Every package of the target that the wanted ones need, arch-dependent ones
# only (architecture-independent ones carry no libraries).
mapfile -t all < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "${packages[@]/%/:$arch}" 2>/dev/null |
  grep -E "^[^ <].*:$arch\$" | sed "s/:$arch\$//" | grep -Ev "$skip" | sort -u)
if [ ${#all[@]} -eq 0 ]; then
  echo "cross-sysroot: no packages resolved for $arch (apt lists missing?)" >&2
  exit 1
fi

debs=$top/build-cross/$arch/debs
rm -rf "$sysroot"
mkdir -p "$debs" "$sysroot"
(cd "$debs" && apt-get download -qq "${all[@]/%/:$arch}")
for deb in "$debs"/*.deb; do
  dpkg -x "$deb" "$sysroot"
done
# Absolute symbolic links inside the sysroot (lib.so -> /lib/<triplet>/lib.so.N)
# would point at this machine's files: make them point inside the sysroot.
find "$sysroot" -type l | while read -r link; do
  target=$(readlink "$link")
  case $target in
    /*) ln -sfn "$sysroot$target" "$link" ;;
  esac
done
echo "$want" > "$stamp"
echo "cross-sysroot: $arch sysroot with ${#all[@]} packages in $sysroot"
