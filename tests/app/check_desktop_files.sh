#!/usr/bin/env bash
# The desktop integration files pass the freedesktop validators: the
# AppStream metadata (appstreamcli) and the menu entry (desktop-file-validate,
# where installed), and they name the binary and icon that are installed.
set -euo pipefail
dir=$1
fail() { echo "desktop files: $*" >&2; exit 1; }
command -v appstreamcli >/dev/null || fail "appstreamcli is missing (apt-get install appstream; scripts/setup.sh does)"
appstreamcli validate --no-net --pedantic "$dir/org.example.portulan.metainfo.xml" || fail "the AppStream metadata is not valid"
if command -v desktop-file-validate >/dev/null; then
  out=$(desktop-file-validate "$dir/portulan.desktop" 2>&1) || fail "portulan.desktop is not valid: $out"
  [ -z "$out" ] || fail "portulan.desktop: $out"
elif [ "${CI:-}" = true ]; then
  fail "desktop-file-validate is missing (apt-get install desktop-file-utils)"
fi
grep -qx 'Exec=portulan %U' "$dir/portulan.desktop" || fail "portulan.desktop does not start portulan"
grep -qx 'Icon=portulan' "$dir/portulan.desktop" || fail "portulan.desktop does not name the portulan icon"
grep -q '<launchable type="desktop-id">portulan.desktop</launchable>' "$dir/org.example.portulan.metainfo.xml" ||
  fail "the metadata does not launch portulan.desktop"

echo "desktop files: valid"
