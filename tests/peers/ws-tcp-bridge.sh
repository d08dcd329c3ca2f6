#!/bin/bash
# ws-tcp-bridge.sh PORT PATH TARGET_PORT
# WebSocket-to-TCP bridge on 127.0.0.1:PORT (Debian: python3-websockets 10.4, run with
# /usr/bin/python3): a WebSocket connection to PATH becomes a TCP connection to
# 127.0.0.1:TARGET_PORT, one binary message per chunk each way. See ws-tcp-bridge.py.
# Prints the PID of the python process.
. "$(dirname "$0")/lib.sh"
[ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import websockets' 2>/dev/null || die "apt-get install -y python3-websockets"
port=${1:?usage: ws-tcp-bridge.sh PORT PATH TARGET_PORT}; wpath=${2:?PATH}; target=${3:?TARGET_PORT}
port_free t "$port"
peer_dir wsbridge
pid=$(start_bg "$PEER_DIR/bridge.log" /usr/bin/python3 "$PEERS_HOME/ws-tcp-bridge.py" "$port" "$wpath" "$target")
wait_listen t "$port" "$pid"
echo "$pid"
