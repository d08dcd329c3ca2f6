#!/bin/bash
# socks5-microsocks.sh PORT [USER:PASS]
# Minimal SOCKS5 server (Debian: microsocks 1.0.3) on 127.0.0.1:PORT. CONNECT only: it answers
# UDP ASSOCIATE (and BIND) with REP=7 "command not supported". With USER:PASS it requires
# RFC 1929 user/pass (no system user needed). It reads one recv per handshake step and drops
# whatever else arrived with it, so a client that sends its whole handshake in one write
# stalls after the method reply. Prints the microsocks PID.
. "$(dirname "$0")/lib.sh"
need microsocks microsocks
port=${1:?usage: socks5-microsocks.sh PORT [USER:PASS]}; cred=${2:-}
port_free t "$port"
peer_dir microsocks
args=(-i 127.0.0.1 -p "$port")
if [ -n "$cred" ]; then args+=(-u "${cred%%:*}" -P "${cred#*:}"); fi
pid=$(start_bg "$PEER_DIR/microsocks.log" microsocks "${args[@]}")
wait_listen t "$port" "$pid"
echo "$pid"
