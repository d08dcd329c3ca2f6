#!/bin/bash
# ws-echo.sh PORT [PATH] [MODE]
# WebSocket server on 127.0.0.1:PORT (Debian: python3-websockets 10.4, run with /usr/bin/python3).
# PATH default /ws (other paths: HTTP 404). MODE default echo; see ws-echo-server.py:
#   echo | close:CODE[:REASON] | text | closeafter:N | fragment | ping | send:N:F
# No message size limit; permessage-deflate only if the client offers it; no server pings.
# Env: WS_TLS=1 -> wss:// with the mkcerts.sh cert (CERT_DIR, default PEER_DIR/certs).
# Prints the PID of the python process.
. "$(dirname "$0")/lib.sh"
[ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import websockets' 2>/dev/null || die "apt-get install -y python3-websockets"
port=${1:?usage: ws-echo.sh PORT [PATH] [MODE]}; wpath=${2:-/ws}; mode=${3:-echo}
port_free t "$port"
peer_dir ws
tls=()
if [ "${WS_TLS:-0}" = 1 ]; then
  certs=${CERT_DIR:-$PEER_DIR/certs}; "$PEERS_HOME/mkcerts.sh" "$certs"
  tls=("$certs/server-chain.pem" "$certs/server.key"); log "clients trust: $certs/ca.pem"
fi
pid=$(start_bg "$PEER_DIR/ws.log" /usr/bin/python3 "$PEERS_HOME/ws-echo-server.py" "$port" "$wpath" "$mode" "${tls[@]}")
wait_listen t "$port" "$pid"
echo "$pid"
