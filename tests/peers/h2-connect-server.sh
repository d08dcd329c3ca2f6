#!/bin/bash
# h2-connect-server.sh PORT
# Cleartext HTTP/2 CONNECT proxy (prior knowledge) on 127.0.0.1 that passes half-closes through
# (Debian: python3-h2). Prints its PID.
. "$(dirname "$0")/lib.sh"
port=${1:?usage: h2-connect-server.sh PORT}
port_free t "$port"
peer_dir h2connect
pid=$(start_bg "$PEER_DIR/server.log" /usr/bin/python3 "$PEERS_HOME/h2-connect-server.py" "$port")
wait_listen t "$port" "$pid"
echo "$pid"
