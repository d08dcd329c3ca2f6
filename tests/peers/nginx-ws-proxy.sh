#!/bin/bash
# nginx-ws-proxy.sh HTTPS_PORT UPSTREAM_PORT
# nginx as a TLS-terminating WebSocket reverse proxy (Debian: nginx) on 127.0.0.1:HTTPS_PORT:
# every request, WebSocket upgrades included, goes to http://127.0.0.1:UPSTREAM_PORT over
# HTTP/1.1 with the Upgrade and Connection headers passed on. TLS 1.2/1.3 with the mkcerts.sh
# certificate (CERT_DIR, default PEER_DIR/certs; clients trust ca.pem there). HTTP/1.1 only.
# Prints the nginx master PID.
. "$(dirname "$0")/lib.sh"
need nginx nginx
https_port=${1:?usage: nginx-ws-proxy.sh HTTPS_PORT UPSTREAM_PORT}; up=${2:?UPSTREAM_PORT}
port_free t "$https_port"
peer_dir nginxws
d=$PEER_DIR
mkdir -p "$d/tmp"
certs=${CERT_DIR:-$d/certs}; "$PEERS_HOME/mkcerts.sh" "$certs"
log "clients trust: $certs/ca.pem"
cat > "$d/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $d/nginx.pid;
error_log $d/error.log warn;
daemon off;
events { worker_connections 1024; }
http {
  access_log $d/access.log;
  client_body_temp_path $d/tmp/body; proxy_temp_path $d/tmp/proxy; fastcgi_temp_path $d/tmp/fcgi;
  uwsgi_temp_path $d/tmp/uwsgi; scgi_temp_path $d/tmp/scgi;
  map \$http_upgrade \$connection_upgrade { default upgrade; '' close; }
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $certs/server-chain.pem; ssl_certificate_key $certs/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      proxy_pass http://127.0.0.1:$up;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
      proxy_set_header Host \$host;
      proxy_read_timeout 600s; proxy_send_timeout 600s;
    }
  }
}
CONF
pid=$(start_bg "$d/nginx-stdout.log" nginx -p "$d" -e "$d/error.log" -c "$d/nginx.conf")
wait_listen t "$https_port" "$pid"
echo "$pid"
