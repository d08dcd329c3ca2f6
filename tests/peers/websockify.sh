#!/bin/bash
# websockify.sh PORT TARGET_PORT
# websockify (Debian: websockify) on 127.0.0.1:PORT: WebSocket connections (any path) become
# TCP connections to 127.0.0.1:TARGET_PORT. Prints the PID.
. "$(dirname "$0")/lib.sh"
need websockify websockify
port=${1:?usage: websockify.sh PORT TARGET_PORT}; target=${2:?TARGET_PORT}
port_free t "$port"
peer_dir websockify
pid=$(start_bg "$PEER_DIR/websockify.log" websockify 127.0.0.1:"$port" 127.0.0.1:"$target")
wait_listen t "$port" "$pid"
echo "$pid"
