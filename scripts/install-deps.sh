#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again; quiet when everything is already present.
#   scripts/install-deps.sh               this machine's packages
#   scripts/install-deps.sh --cross ARCH  also a cross target's compiler, emulator
#                                         and libraries (s390x or armhf)
set -euo pipefail
cross=""
if [ "${1:-}" = "--cross" ]; then
  cross=${2:?usage: install-deps.sh --cross s390x|armhf}
fi

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config clang libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the deliverables link against
  zlib1g-dev libssl-dev libcurl4-openssl-dev libsnmp-dev liboop-dev libiw-dev
  libwrap0-dev libpugixml-dev
  # benchmark references
  libglib2.0-dev libinih-dev
  # real peers and tools used by the tests
  dash python3 iproute2 iputils-ping ethtool openssl wpasupplicant procps util-linux
)

# Each component lists the further packages it needs in scripts/deps.d/<component>.txt
# (package names separated by blanks or new lines; # starts a comment).
for list in "$(dirname "$0")"/deps.d/*.txt; do
  [ -f "$list" ] || continue
  while read -r line; do
    line=${line%%#*}
    for p in $line; do packages+=("$p"); done
  done < "$list"
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

cross_target() {
  if [ -n "$cross" ]; then
    exec bash "$(dirname "$0")/cross-sysroot.sh" "$cross"
  fi
  exit 0
}

[ ${#missing[@]} -eq 0 ] && cross_target

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
cross_target
