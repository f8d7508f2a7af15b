#!/usr/bin/env bash
# The channel planner's outside command: /sbin/regdomain -L prints the
# country table (a header line, then "code name description" per country).
# Tests replace the script to give other tables.
set -euo pipefail

cat >"$ROOT/sbin/regdomain" <<'SCRIPT'
#!/bin/sh
# Regulatory domain table of the staged device.
[ "$1" = "-L" ] || { echo "usage: regdomain -L" >&2; exit 1; }
cat <<'TABLE'
Code Name Description
36 AU Australia
124 CA Canada
276 DE Germany
392 JP Japan
826 GB United Kingdom
840 US United States
842 PS United States public safety
TABLE
SCRIPT
chmod 755 "$ROOT/sbin/regdomain"
