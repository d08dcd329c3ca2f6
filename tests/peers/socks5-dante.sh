#!/bin/bash
# socks5-dante.sh PORT [USER:PASS]
# SOCKS5 server (Debian: dante-server, binary danted 1.4.x) on 127.0.0.1:PORT supporting
# CONNECT, BIND and UDP ASSOCIATE; traffic allowed only to and from 127.0.0.0/8 and ::1.
# Without USER:PASS: method "none" only. With USER:PASS: method "username" (RFC 1929) only.
# dante checks user names against the system's password database, so with USER:PASS the
# server runs in a private mount namespace in which a throwaway passwd/shadow pair (the
# machine's entries plus USER) is bind-mounted over /etc/passwd and /etc/shadow: no user is
# created on the machine. Needs root (for the mount namespace). Prints the danted main PID.
# Env: DANTE_EXTERNAL (address for outgoing connections and UDP relay sockets, default 127.0.0.1).
. "$(dirname "$0")/lib.sh"
need danted dante-server
need unshare util-linux
need openssl openssl
port=${1:?usage: socks5-dante.sh PORT [USER:PASS]}; cred=${2:-}
port_free t "$port"
peer_dir dante
d=$PEER_DIR
method=none
cmd=(danted -f "$d/danted.conf" -p "$d/danted.pid")
if [ -n "$cred" ]; then
  user=${cred%%:*}; pass=${cred#*:}
  [ "$user" != "$cred" ] || die "USER:PASS expected"
  grep -q "^$user:" /etc/passwd && die "user $user exists on this machine; choose another name"
  cp /etc/passwd "$d/passwd"
  cp /etc/shadow "$d/shadow"
  chmod 644 "$d/passwd"; chmod 600 "$d/shadow"
  echo "$user:x:64999:65534::/nonexistent:/usr/sbin/nologin" >> "$d/passwd"
  hash=$(printf '%s' "$pass" | openssl passwd -6 -stdin)
  echo "$user:$hash:19000:0:99999:7:::" >> "$d/shadow"
  method=username
  cmd=(unshare -m --propagation private sh -c \
    'mount --bind "$1/passwd" /etc/passwd && mount --bind "$1/shadow" /etc/shadow && shift && exec "$@"' \
    sh "$d" "${cmd[@]}")
fi
cat > "$d/danted.conf" <<CONF
logoutput: $d/danted.log
debug: 0
internal: 127.0.0.1 port = $port
external: ${DANTE_EXTERNAL:-127.0.0.1}
clientmethod: none
socksmethod: $method
user.privileged: root
user.unprivileged: nobody
timeout.negotiate: 30
timeout.io: 0
client pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: error
}
socks pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect bind udpassociate
  log: error connect disconnect
}
socks pass {
  from: 127.0.0.0/8 to: ::1/128
  command: connect bind udpassociate
  log: error connect disconnect
}
socks pass {
  from: 127.0.0.0/8 to: localhost
  command: connect
  log: error connect disconnect
}
socks pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: bindreply udpreply
  log: error connect disconnect
}
socks block {
  from: 0.0.0.0/0 to: 0.0.0.0/0
  log: error connect
}
CONF
danted -V -f "$d/danted.conf" >"$d/verify.log" 2>&1 || { cat "$d/verify.log" >&2; die "danted rejected the config"; }
pid=$(start_bg "$d/danted-stdout.log" "${cmd[@]}")
wait_listen t "$port" "$pid"
echo "$pid"
