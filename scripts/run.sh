#!/usr/bin/env bash
# Sets the machine up, builds the window, starts a local demo FTP server
# (pyftpdlib on a free loopback port, user and password from the shipped
# app/portulan.conf) and opens the Portulan client connected to it through
# a saved site "Portulan demo". The site lives in a temporary
# XDG_CONFIG_HOME for this run only (the user's sites, certificates and
# secret store stay untouched); the demo password reaches the client in
# PORTULAN_SITE_PASSWORD, which the client reads once at the start and
# removes from its environment (no password file of the client's, nothing
# on a command line). The server is stopped when the window closes.
#   PORTULAN_SCREENSHOT=FILE: save a picture of the window once both panes
#   are listed, then quit (run under xvfb-run on a machine without a
#   display); PORTULAN_SCREENSHOT_SCENE=log shows the protocol log then.
#   portulan --sample: the demo form of the sample instead.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
bash scripts/install-peers.sh

build="$root/build/app"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
cmake --build "$build" --target portulan -j "$(nproc 2>/dev/null || echo 2)"

conf="$build/app/portulan.conf"
setting() { sed -n "s/^$1=//p" "$conf" | head -n 1 | tr -d '\r'; }
user=$(setting UserName)
password=$(setting Password)

demo=$(mktemp -d)
served="$demo/served"
mkdir -p "$served/pub/docs" "$served/incoming" "$served/projects/portulan"
printf 'Welcome to the Portulan demo server.\n' > "$served/README.txt"
printf 'Files for everyone.\n' > "$served/pub/index.txt"
printf 'Notes on the chart.\n' > "$served/pub/docs/notes.txt"
head -c 3145728 /dev/urandom > "$served/pub/sample-3MiB.bin"
seq 1 20000 > "$served/projects/portulan/numbers.txt"
ln -s pub "$served/public"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
pasv=$(/usr/bin/python3 -c 'import random; lo=random.randrange(20000, 30000); print(f"{lo}-{lo+31}")')
# The password reaches the server through its own file, not its command line.
serve="$demo/serve.py"
cat > "$serve" <<PY
import runpy, sys
sys.argv = ["serve.py", "--port", "$port", "--dir", "$served", "--user", "$user",
            "--password", open("$demo/password").read(), "--pasv", "$pasv"]
runpy.run_path("$root/tests/peers/pyftpdlib/serve.py", run_name="__main__")
PY
(umask 077 && printf '%s' "$password" > "$demo/password")
/usr/bin/python3 "$serve" > "$demo/server.log" 2>&1 &
server_pid=$!
cleanup() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
  if /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then break; fi
  kill -0 "$server_pid" 2>/dev/null || { cat "$demo/server.log"; exit 1; }
  sleep 0.1
done
echo "run: demo FTP server on 127.0.0.1:$port (PID $server_pid), user $user"

# The saved demo site, in a config folder of this run.
config="$demo/config"
mkdir -p "$config/portulan" "$demo/local"
chmod 700 "$config" "$config/portulan"
printf 'Notes to upload.\n' > "$demo/local/notes-to-upload.txt"
mkdir -p "$demo/local/photos" && printf 'not really a photo\n' > "$demo/local/photos/harbour.jpg"
(umask 077 && cat > "$config/portulan/sites" <<JSON
{"version": 1, "sites": [{"id": "portulan-demo", "name": "Portulan demo", "host": "127.0.0.1", "port": $port,
  "protocol": "ftp", "login": "normal", "user": "$user", "passive": true,
  "local-dir": "$demo/local", "remote-dir": "/pub"}]}
JSON
)

args=()
if [ -n "${PORTULAN_SCREENSHOT:-}" ]; then
  args+=(--screenshot "$PORTULAN_SCREENSHOT")
fi
XDG_CONFIG_HOME="$config" PORTULAN_CONNECT_SITE="Portulan demo" PORTULAN_SITE_PASSWORD="$password" \
  "$build/app/portulan" "${args[@]}"
