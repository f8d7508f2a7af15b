#!/usr/bin/env bash
# The throughput tester reads its start-up seed from /dev/urandom: the staged
# root gets a file of random bytes there (made here without opening this
# machine's own device file).
set -euo pipefail

python3 -c 'import os, sys; sys.stdout.buffer.write(os.urandom(4096))' >"$ROOT/dev/urandom"
