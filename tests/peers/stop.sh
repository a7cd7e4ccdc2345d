#!/usr/bin/env bash
# stop.sh STATE: stops the peer a start.sh started, with every process of its
# tree (the PIDs it recorded in STATE/pid and STATE/pids, their descendants,
# their sessions, whatever carries its PEER_STATE mark: TERM, KILL after 5 s)
# and removes STATE (KEEP_STATE=1 keeps it). Exit 1 when a process survived.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: stop.sh STATE" >&2; exit 2; }
source "$(dirname "$0")/common/lib.sh"
PEER_NAME=stop
state=$1
[ -d "$state" ] || exit 0
[ -f "$state/pid" ] || [ -f "$state/pids" ] || [ -f "$state/env" ] || {
  echo "stop.sh: $state is not a peer state directory" >&2; exit 2; }
stop_state "$state"
