#!/usr/bin/env bash
# Makes the test CA and the fake backend's certificate, plus a second, unrelated CA and
# certificate that no trust bundle holds. Both certificates carry 127.0.0.1, localhost and the
# test hosts of the two-namespace network (tools/network_namespace/test_internet.h), and the host
# names the build's default settings give the backend and the probe endpoints, which only the demo
# network (tools/demo_network) resolves, to its own hosts.
set -euo pipefail
openssl=$1
dir=$2
cd "$dir"

names=IP:127.0.0.1,DNS:localhost,IP:203.0.113.10,IP:203.0.113.11,IP:203.0.113.12,IP:203.0.113.20
names+=,DNS:api.tovi-connect.com,DNS:www.cloudflare.com,DNS:api.ipify.org,DNS:www.gstatic.com

make_pair() {
  local ca=$1 server=$2 name=$3
  "$openssl" req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 -subj "/CN=$name CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$ca.key" -out "$ca.pem" 2>/dev/null
  "$openssl" req -newkey rsa:2048 -nodes -sha256 -subj "/CN=127.0.0.1" \
    -keyout "$server.key" -out "$server.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$names" >"$server.ext"
  "$openssl" x509 -req -in "$server.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial \
    -days 3650 -sha256 -extfile "$server.ext" -out "$server.pem" 2>/dev/null
  rm -f "$server.csr" "$server.ext"
}

make_pair test-ca server "tovi-connect test"
make_pair rogue-ca rogue-server "tovi-connect untrusted"
