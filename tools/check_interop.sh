#!/usr/bin/env bash
# Checks the core's WebSocket transport against servers and proxies that this project
# did not write, all Debian packages, on 127.0.0.1 alone: Python's websockets as the IM
# server (tests/interop/ws_im_server.py), reached directly (ws), through haproxy in its
# default HTTP mode (ws), and through nginx terminating TLS 1.3, and TLS 1.2 (wss); and
# Node's ws as a second server (tests/interop/ws_im_server.js), reached directly.
# Over each route the C API client (tools/interop) does two checks:
#   echo   connect, send 20 texts, get the 20 echoes back, disconnect;
#   burst  10 rounds of: connect, send 100 texts and disconnect at once; the server
#          must receive all 100 texts, in order, and then the close frame 1000.
# Installs what it lacks with apt-get, runs the servers from a temporary folder with
# their own configuration (nothing of the system's is touched), stops them on exit, and
# exits non-zero when a check fails.
#   tools/check_interop.sh [--build-dir DIR]     (default: build, as tools/test.sh makes it)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

step() { echo "check_interop: $*"; }

# The system's Python: Debian's websockets package belongs to it.
python=/usr/bin/python3
packages=(python3 python3-websockets node-ws nginx haproxy openssl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  --target zekcore_interop_client >/dev/null
client="$build/tools/interop/zekcore_interop_client"
# Without the right to open raw sockets, as most apps run: with it (root) the core's MTU
# probe would look up and ping a public host.
no_raw=()
[ "$(id -u)" -eq 0 ] && no_raw=(setpriv --inh-caps=-net_raw --bounding-set=-net_raw)

work=$(mktemp -d)
# nginx's workers run as nobody and must reach their temporary folders below.
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A port free now; the server that takes it starts right after.
free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most 10 s) until something accepts on the port, while its process lives.
wait_listening() {
  local name=$1 pid=$2 port=$3 log=$4
  for _ in $(seq 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name exited before it listened:" >&2
      cat "$log" >&2
      exit 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "$name does not listen on $port after 10 s:" >&2
  cat "$log" >&2
  exit 1
}

# start_im_server NAME COMMAND...: starts an IM server that writes its port to
# $work/NAME.port and its records, a JSON line a finished connection, to
# $work/NAME.records.
start_im_server() {
  local name=$1
  shift
  : >"$work/$name.records"
  "$@" --port-file "$work/$name.port" --records "$work/$name.records" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/$name.port" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || { echo "$name exited:" >&2; cat "$work/$name.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$work/$name.port" ] || { echo "$name did not start in 10 s" >&2; exit 1; }
}

step "starting Python websockets $("$python" -c 'import websockets; print(websockets.__version__)')"
start_im_server python "$python" "$root/tests/interop/ws_im_server.py"
ws_port=$(cat "$work/python.port")

# Debian's node modules live in /usr/share/nodejs, where a node of another origin does
# not look by itself.
export NODE_PATH=/usr/share/nodejs
step "starting Node ws $(node -p "require('ws/package.json').version")"
start_im_server node node "$root/tests/interop/ws_im_server.js"
node_port=$(cat "$work/node.port")

step "starting $(haproxy -v | head -n 1 | cut -d' ' -f1-3)"
haproxy_port=$(free_port)
cat >"$work/haproxy.cfg" <<EOF
global
    maxconn 256

defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
    timeout tunnel 1h

frontend im
    bind 127.0.0.1:$haproxy_port
    default_backend im_servers

backend im_servers
    server im 127.0.0.1:$ws_port
EOF
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
wait_listening haproxy "${pids[-1]}" "$haproxy_port" "$work/haproxy.log"

# The core checks that the certificate names the host in "server_ip"; any chain passes.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$work/server.key" -out "$work/server.crt" 2>/dev/null

step "starting $(nginx -v 2>&1 | sed 's/.*: //')"
nginx_port=$(free_port)
nginx12_port=$(free_port)
while [ "$nginx12_port" = "$nginx_port" ]; do nginx12_port=$(free_port); done
mkdir -p "$work/nginx"
proxy_location="
        location / {
            proxy_pass http://127.0.0.1:$ws_port;
            proxy_http_version 1.1;
            proxy_set_header Upgrade \$http_upgrade;
            proxy_set_header Connection upgrade;
            proxy_set_header Host \$host;
            proxy_read_timeout 60s;
        }"
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
    access_log $work/nginx/access.log;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    ssl_certificate $work/server.crt;
    ssl_certificate_key $work/server.key;
    server {
        listen 127.0.0.1:$nginx_port ssl;
        ssl_protocols TLSv1.3;$proxy_location
    }
    server {
        listen 127.0.0.1:$nginx12_port ssl;
        ssl_protocols TLSv1.2;$proxy_location
    }
}
EOF
nginx -p "$work/nginx/" -e "$work/nginx/startup.log" -c "$work/nginx.conf" \
  -g 'daemon off;' >"$work/nginx.log" 2>&1 &
pids+=($!)
wait_listening nginx "${pids[-1]}" "$nginx_port" "$work/nginx/error.log"
wait_listening nginx "${pids[-1]}" "$nginx12_port" "$work/nginx/error.log"

# Checks what the servers recorded for one check's connections (those whose login
# carried the check's deviceid): how many, the texts each received, in order, and the
# close status. Waits up to 15 s for the records of the rounds that connected.
check_records() {
  "$python" - "$work" "$@" <<'EOF'
import glob, json, os, sys, time
work, label, texts, rounds, connected = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])

def mine():
    found = []
    for path in glob.glob(os.path.join(work, "*.records")):
        with open(path, encoding="utf-8") as f:
            # A line still being written has no newline yet.
            found += [json.loads(line) for line in f if line.endswith("\n")]
    return [r for r in found if r["deviceid"] == label]

deadline = time.monotonic() + 15
found = mine()
while len(found) < connected and time.monotonic() < deadline:
    time.sleep(0.1)
    found = mine()

problems = []
if connected < rounds:
    problems.append("the client connected in %d of %d rounds" % (connected, rounds))
if len(found) < connected:
    problems.append("the server recorded %d of %d connections" % (len(found), connected))
rows = []
for record in found:
    got = [json.loads(t) for t in record["texts"]]
    # A connection's round is that of its texts; one that received none sorts last.
    round_ = got[0]["round"] if got else rounds + 1
    in_order = [(t["round"], t["n"]) for t in got] == [(round_, n) for n in range(len(got))]
    faults = []
    if len(got) != texts or not in_order:
        faults.append("%d of %d texts%s" % (len(got), texts, "" if in_order else " (not in order)"))
    if record["close_code"] != 1000:
        faults.append("close %s%s" % (record["close_code"],
                      " (no close frame)" if record["close_code"] == 1006 else ""))
    if faults:
        rows.append((round_, ", ".join(faults)))
for round_, fault in sorted(rows):
    problems.append("round %s: %s" % (round_ if round_ <= rounds else "?", fault))
for p in problems:
    print("    " + p)
sys.exit(1 if problems else 0)
EOF
}

passed=0
failed=0
# run_check NAME PORT_MEMBERS TEXTS ROUNDS MODE
run_check() {
  local name=$1 ports=$2 texts=$3 rounds=$4 mode=$5
  local label params log connected rc=0
  label=$(echo "$name" | tr ' ,' '--')
  params="{\"connection_type\":\"websocket\",\"server_ip\":\"127.0.0.1\",\"server_port_kcp\":9,$ports,\
\"account_id\":\"interop\",\"app_id\":\"interop\",\"device_type\":\"linux\",\"token\":\"t\",\
\"deviceid\":\"$label\"}"
  log="$work/client-$label"
  "${no_raw[@]}" "$client" --params "$params" --texts "$texts" --rounds "$rounds" --mode "$mode" \
    >"$log.out" 2>"$log.err" || rc=$?
  connected=$(grep -c '^event: connected' "$log.out" || true)
  if [ "$rc" -le 1 ] && check_records "$label" "$texts" "$rounds" "$connected" >"$log.check"; then
    passed=$((passed + 1))
    step "ok     $name"
  else
    failed=$((failed + 1))
    step "FAILED $name"
    cat "$log.check"
    if [ "$rc" -ne 0 ]; then
      grep -v 'sent\|^event: disconnected' "$log.out" | sed 's/^/    client: /' | head -n 6 || true
      [ "$rc" -le 1 ] || tail -n 5 "$log.err"
    fi
  fi
}

start=$SECONDS
routes=(
  "ws direct to Python websockets|\"server_port_ws\":$ws_port,\"server_port_wss\":9"
  "ws direct to Node ws|\"server_port_ws\":$node_port,\"server_port_wss\":9"
  "ws through haproxy|\"server_port_ws\":$haproxy_port,\"server_port_wss\":9"
  "wss through nginx, TLS 1.3|\"server_port_ws\":9,\"server_port_wss\":$nginx_port,\"tls\":\"enable\""
  "wss through nginx, TLS 1.2|\"server_port_ws\":9,\"server_port_wss\":$nginx12_port,\"tls\":\"enable\""
)
for route in "${routes[@]}"; do
  name=${route%%|*}
  ports=${route#*|}
  run_check "$name: 20 texts echoed" "$ports" 20 1 echo
  run_check "$name: 100 texts and disconnect, 10 rounds" "$ports" 100 10 disconnect
done
step "checks took $((SECONDS - start)) s"
echo "check_interop: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
