#!/usr/bin/env bash
# Pictures of the client window's main states, taken under Xvfb from the
# demo of scripts/run.sh (its server, its saved site), into
# docs/screenshots/:
#   client-connected.png     both panes listed
#   client-queue.png         the remote folder downloaded through the queue
#   client-log.png           the protocol log of the session
#   client-site-manager.png  the site manager opened from the window
# With a display already there (DISPLAY set), it is used instead of Xvfb.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/docs/screenshots"
mkdir -p "$out"

shot() {
  local name=$1 scene=$2
  rm -f "$out/$name.png"
  if [ -n "${DISPLAY:-}" ] && [ -z "${PORTULAN_FORCE_XVFB:-}" ]; then
    PORTULAN_SCREENSHOT="$out/$name.png" PORTULAN_SCREENSHOT_SCENE="$scene" bash "$root/scripts/run.sh"
  else
    PORTULAN_SCREENSHOT="$out/$name.png" PORTULAN_SCREENSHOT_SCENE="$scene" \
      xvfb-run -a -s "-screen 0 1280x860x24" bash "$root/scripts/run.sh"
  fi
  [ -s "$out/$name.png" ] || { echo "screenshots: $name.png was not written" >&2; exit 1; }
  echo "screenshots: $out/$name.png"
}

shot client-connected ""
shot client-queue queue
shot client-log log
shot client-site-manager sites
