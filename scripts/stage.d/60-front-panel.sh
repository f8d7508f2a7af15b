#!/usr/bin/env bash
# The front panel's outside command: peerexec, which the front-panel daemon
# and the status CGI run as /sbin/peerexec, played by the recording stand-in.
# The display controller itself is served by platform/display's simulator,
# which a test starts (harness::DisplaySim); see docs/simulated-display.md.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cp "$here/standin" "$ROOT/sbin/peerexec"
chmod 755 "$ROOT/sbin/peerexec"
