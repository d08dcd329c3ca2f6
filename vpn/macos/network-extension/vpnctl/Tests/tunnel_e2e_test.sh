#!/bin/bash
# The tunnel end to end: a client network namespace joined by a veth pair to
# a server namespace that runs the transport's servers (ss-server, Dante),
# an origin (nginx, HTTP and HTTPS) and a name server (dnsmasq) on an
# address the client reaches only through the tunnel. Needs root.
#   tunnel_e2e_test.sh PATH/TO/halvik-vpnctl PATH/TO/tests/peers
set -euo pipefail
vpnctl=${1:?usage: tunnel_e2e_test.sh HALVIK_VPNCTL [PEERS_DIR]}
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 0; }
[ -e /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 0; }

here=$(cd "$(dirname "$0")" && pwd)
tag=$$
client=hvkc$tag
server=hvks$tag
work=$(mktemp -d /tmp/tunnel-e2e.XXXXXX)
chmod 755 "$work"
state=$work/state
pids=()
failures=0

cleanup() {
  set +e
  for pidfile in "$state"/tunnel-*.pid; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  sleep 0.2
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  ip netns del "$client" 2>/dev/null
  ip netns del "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
in_client() { ip netns exec "$client" "$@"; }
in_server() { ip netns exec "$server" "$@"; }
tool() { in_client env HALVIK_VPNCTL_STATE_DIR="$state" "$vpnctl" "$@"; }
expect_in() { # expect_in WHAT NEEDLE HAYSTACK
  case $3 in *"$2"*) ;; *) fail "$1: '$2' not in: $3" ;; esac
}
# The namespace's networking as it was: compared after every stop.
snapshot() { in_client sh -c 'ip -br link; ip -4 route show table all; ip -6 route show table all; ip rule'; }

# --- the two namespaces ------------------------------------------------------
ip netns add "$client"
ip netns add "$server"
ip link add hvk${tag}a type veth peer name hvk${tag}b
ip link set hvk${tag}a netns "$client"
ip link set hvk${tag}b netns "$server"
in_client ip link set lo up
# No duplicate address detection: the link-local address is there at once,
# not some time after the snapshot below.
in_client sysctl -qw net.ipv6.conf.hvk${tag}a.accept_dad=0
in_client ip addr add 198.18.0.1/30 dev hvk${tag}a
in_client ip link set hvk${tag}a up
in_server ip link set lo up
in_server ip addr add 198.18.0.2/30 dev hvk${tag}b
in_server ip addr add 198.18.1.1/32 dev lo
in_server ip link set hvk${tag}b up
in_server ip route add 198.19.255.0/24 via 198.18.0.1 2>/dev/null || true

# --- peers in the server namespace ---------------------------------------------
start_peer() { # start_peer LOG CMD...
  local log=$1; shift
  setsid ip netns exec "$server" "$@" >"$work/$log" 2>&1 </dev/null &
  pids+=($!)
}
wait_port() { # wait_port t|u PORT
  for _ in $(seq 1 100); do
    in_server ss -Hln"$1" "( sport = :$2 )" | grep -q . && return 0
    sleep 0.05
  done
  echo "peer on $1/$2 did not start" >&2; cat "$work"/*.log >&2; exit 1
}

start_peer ss.log ss-server -s 198.18.0.2 -p 8388 -k tunnel-secret -m chacha20-ietf-poly1305 -u -t 60 -d 198.18.1.1
ss_key="ss://$(printf '%s' 'chacha20-ietf-poly1305:tunnel-secret' | base64 -w0)@198.18.0.2:8388/#e2e"

mkdir -p "$work/www" "$work/nginx"
head -c 3000000 /dev/urandom >"$work/www/blob.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=origin.test \
  -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 198.18.1.1:80;
    listen 198.18.1.1:443 ssl;
    ssl_certificate $work/nginx/cert.pem;
    ssl_certificate_key $work/nginx/key.pem;
    root $work/www;
  }
}
CONF
start_peer nginx.log nginx -c "$work/nginx/nginx.conf"

cat >"$work/dnsmasq.conf" <<CONF
port=53
listen-address=198.18.1.1
bind-interfaces
no-resolv
no-hosts
no-poll
local=/test/
host-record=origin.test,198.18.1.1
user=root
group=root
CONF
start_peer dnsmasq.log dnsmasq -k --conf-file="$work/dnsmasq.conf"

cat >"$work/danted.conf" <<CONF
logoutput: $work/danted-own.log
internal: 198.18.0.2 port = 1080
external: 198.18.0.2
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
timeout.io: 0
client pass { from: 198.18.0.0/15 to: 0.0.0.0/0 }
socks pass { from: 198.18.0.0/15 to: 198.18.0.0/15 command: connect udpassociate }
socks pass { from: 198.18.0.0/15 to: 198.18.0.0/15 command: udpreply }
socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }
CONF
start_peer halfclose.log python3 "$here/halfclose_peer.py" serve 198.18.1.1 7000
start_peer danted.log danted -f "$work/danted.conf" -p "$work/danted.pid"
wait_port t 8388; wait_port u 8388; wait_port t 80; wait_port t 443; wait_port u 53; wait_port t 1080; wait_port t 7000

for _ in $(seq 1 50); do
  in_client ip -6 addr show dev hvk${tag}a | grep -q tentative || break
  sleep 0.1
done
before=$(snapshot)
# Before the tunnel the origin is out of reach.
if in_client curl -sS --max-time 3 -o /dev/null http://198.18.1.1/blob.bin 2>/dev/null; then
  fail "the origin is reachable without the tunnel"
fi
expect_in activate '"status":"activated"' "$(tool activate)"

# --- one transport pipeline at a time ---------------------------------------
check_halfclose() { # check_halfclose NAME
  local name=$1
  # Half-close each way: the application's end of sending reaches the
  # origin, which then answers; the origin's end reaches the application,
  # which then still sends.
  local answer_u
  answer_u=$(in_client python3 "$here/halfclose_peer.py" u 198.18.1.1 7000 200000 2>&1 || true)
  [ "$answer_u" = 200000 ] || fail "$name half-close from the application: got '$answer_u'"
  local lines_before answer_d
  lines_before=$(grep -c . "$work/halfclose.log" || true)
  answer_d=$(in_client python3 "$here/halfclose_peer.py" d 198.18.1.1 7000 150000 2>&1 || true)
  [ "$answer_d" = bye ] || fail "$name half-close from the origin: got '$answer_d'"
  for _ in $(seq 1 50); do
    [ "$(grep -c . "$work/halfclose.log" || true)" -gt "$lines_before" ] && break
    sleep 0.1
  done
  [ "$(tail -n1 "$work/halfclose.log")" = 150000 ] ||
    fail "$name half-close from the origin: the origin read '$(tail -n1 "$work/halfclose.log")'"

}

check_pipeline() { # check_pipeline NAME KEY UDP-LINE HALF-CLOSE(yes|no)
  local name=$1 key=$2 udp=$3 halfclose=$4
  echo "== $name"
  local answer
  answer=$(tool start --access-key "$key") || true
  expect_in "$name start" '{"ok":true,"status":"connected"}' "$answer"
  [ "$answer" = '{"ok":true,"status":"connected"}' ] || return 0

  for scheme in http https; do
    rm -f "$work/got"
    if in_client curl -sS -k --max-time 30 -o "$work/got" "$scheme://198.18.1.1/blob.bin"; then
      cmp -s "$work/got" "$work/www/blob.bin" || fail "$name $scheme: the file differs"
    else
      fail "$name $scheme: curl failed"
    fi
  done
  local resolved
  resolved=$(in_client dig +short +time=5 +tries=1 @198.18.1.1 origin.test A 2>&1 || true)
  [ "$resolved" = 198.18.1.1 ] || fail "$name dns: got '$resolved'"

  # ss-server ends both directions at the first end of stream from either
  # side, so only a peer that keeps connections half-open can show it.
  if [ "$halfclose" = yes ]; then check_halfclose "$name"; fi

  local stats
  stats=$(tool stats) || fail "$name stats failed: $stats"
  local bytes_in
  bytes_in=$(printf '%s' "$stats" | sed -n 's/.*"bytesIn":\([0-9]*\).*/\1/p')
  [ "${bytes_in:-0}" -gt 6000000 ] || fail "$name stats: $stats"

  # A connection held open shows as a flow. (Not a slow download: the
  # client's receive buffer takes the whole file at once, and the flow ends
  # long before the download does.)
  ip netns exec "$client" python3 -c 'import socket, time
s = socket.create_connection(("198.18.1.1", 80))
time.sleep(20)' &
  local slow=$!
  local diagnostics=""
  for _ in $(seq 1 50); do
    diagnostics=$(tool diagnostics) || true
    case $diagnostics in *"-> 198.18.1.1:80 "*) break ;; esac
    sleep 0.1
  done
  # (It may have ended already: that must not end the script.)
  kill "$slow" 2>/dev/null || true
  wait "$slow" 2>/dev/null || true
  printf '%s\n%s\n' "$stats" "$diagnostics"
  expect_in "$name diagnostics" "tcp 198.19.255.1:" "$diagnostics"
  expect_in "$name diagnostics" "-> 198.18.1.1:80 up " "$diagnostics"
  expect_in "$name diagnostics" "device: hvk" "$diagnostics"
  expect_in "$name diagnostics" "0.0.0.0/1 dev hvk" "$diagnostics"
  expect_in "$name diagnostics" "$udp" "$diagnostics"
  case $diagnostics in *tunnel-secret*|*dHVubmVsLXNlY3JldA*) fail "$name diagnostics show the key" ;; esac

  expect_in "$name stop" '"status":"disconnected"' "$(tool stop)"
  [ "$(snapshot)" = "$before" ] || fail "$name: networking after stop differs: $(diff <(echo "$before") <(snapshot))"
}

check_pipeline ss "$ss_key" "udp: through the transport's datagram side" no
check_pipeline socks5 "socks5://198.18.0.2:1080" "udp: through the transport's datagram side" yes
check_pipeline "split|ss" "split:2,3*5|$ss_key" "udp: DNS (port 53) as DNS over TCP only" no

# --- killed, not stopped ------------------------------------------------------
echo "== SIGKILL"
expect_in "start before kill" '"status":"connected"' "$(tool start --access-key "$ss_key")"
routes=$(in_client ip -4 route)
case $routes in *"198.18.0.2 dev hvk${tag}a"*) ;; *) fail "no host route for the server: $routes" ;; esac
kill -9 "$(cat "$state"/tunnel-*.pid)"
for _ in $(seq 1 50); do
  [ "$(snapshot)" = "$before" ] && break
  sleep 0.1
done
[ "$(snapshot)" = "$before" ] || fail "networking after SIGKILL differs: $(diff <(echo "$before") <(snapshot))"

# --- a server that does not answer -------------------------------------------
echo "== unreachable server"
dead_key="ss://$(printf '%s' 'chacha20-ietf-poly1305:tunnel-secret' | base64 -w0)@198.18.0.2:9"
expect_in "start, dead server" '{"ok":true,"status":"connected"}' "$(tool start --access-key "$dead_key")"
# The dial fails after the kernel accepted the application's connection:
# it is reset, at once rather than after a time-out (curl: 7 when the reset
# beats its check of the connect, 56 "Connection reset by peer" after).
status=0
in_client curl -sS --max-time 10 -o /dev/null http://198.18.1.1/blob.bin 2>"$work/dead.err" || status=$?
case $status in 7|56) ;; *) fail "a download through a dead server: curl status $status, $(cat "$work/dead.err")" ;; esac
diagnostics=$(tool diagnostics)
expect_in "dead server diagnostics" "198.18.0.2:9 (198.18.0.2): unreachable at start" "$diagnostics"
expect_in "dead server diagnostics" "last dial error: tcp 198.18.1.1:80: " "$diagnostics"
tool stop >/dev/null
[ "$(snapshot)" = "$before" ] || fail "networking after the dead server differs"

# --- starts that fail leave nothing behind -----------------------------------
echo "== failures"
check_failure() { # check_failure NAME NEEDLE COMMAND...
  local name=$1 needle=$2; shift 2
  local answer
  answer=$("$@" 2>&1) && fail "$name: start succeeded: $answer"
  expect_in "$name" '"ok":false' "$answer"
  expect_in "$name" "$needle" "$answer"
  [ "$(snapshot)" = "$before" ] || fail "$name: networking differs afterwards"
}
check_failure "bad key" "The transport configuration is not" tool start --access-key 'ss://bogus'
check_failure "unknown type" "is not registered" tool start --access-key 'nosuch://198.18.0.2:1'
check_failure "no /dev/net/tun" "/dev/net/tun is missing" \
  unshare -m sh -c 'mount -t tmpfs none /dev/net && exec "$@"' sh \
  ip netns exec "$client" env HALVIK_VPNCTL_STATE_DIR="$state" "$vpnctl" start --access-key "$ss_key"
mkdir -p "$work/user-state"
chown nobody "$work/user-state"
check_failure "no permission" "No permission to create a TUN device" \
  ip netns exec "$client" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env HALVIK_VPNCTL_STATE_DIR="$work/user-state" \
  sh -c '"$0" activate >/dev/null && exec "$0" start --access-key "$1"' "$vpnctl" "$ss_key"

[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all tunnel checks passed"
