#!/bin/sh
# Builds wharfd and serves a throwaway area on a local port until Ctrl-C,
# without touching the machine's accounts or /etc: the server runs in a
# private mount namespace over a temporary copy of /etc.
# usage: sudo tools/try-it.sh [PORT]   (default 2121)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
port=${1:-2121}
"$top/tools/install-deps.sh"
"$top/tools/build.sh" "$top/build"
F=$(mktemp -d /tmp/wharfd-try.XXXXXX)
trap 'rm -rf "$F"' EXIT INT TERM
chmod 711 "$F"
/usr/bin/python3 "$top/tests/system/fixture.py" "$F"
for n in 1 2 3; do
  printf 'sample file %s\n' "$n" > "$F/srv/ftp/pub/sample$n.txt"
done
head -c 1048576 /dev/urandom > "$F/srv/ftp/pub/random-1MiB.bin"
# A throwaway self-signed certificate for FTPS (AUTH TLS); gone with the area.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -keyout "$F/tls.pem" -out "$F/tls.pem" 2>/dev/null
cat <<MSG
wharfd is serving on ftp://127.0.0.1:$port/ (FTPS with AUTH TLS too)
  anonymous login: user "anonymous" (or "ftp"), any e-mail address as password
  demo account:    user "carol", password "s3cret" (home $F/home/carol)
try:  curl ftp://127.0.0.1:$port/pub/hello.txt
      lftp -e 'set ftp:ssl-allow no' -p $port -u anonymous,guest@example.org 127.0.0.1
      (lftp turns to TLS by itself when FEAT offers it; ssl-allow no keeps this one plain)
TLS (self-signed certificate, hence -k and verify-certificate no):
      curl --ssl-reqd -k ftp://127.0.0.1:$port/pub/hello.txt
      curl --ssl-reqd -k 'ftp://127.0.0.1:$port/pub/sample[1-3].txt'
      curl --ssl-reqd -k -u carol:s3cret -T /etc/hostname ftp://127.0.0.1:$port/
      lftp -e 'set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no' \\
           -p $port -u carol,s3cret 127.0.0.1
Ctrl-C stops it and removes the throwaway area.
MSG
unshare --mount --propagation private -- sh -c '
  set -e
  mount --bind "$1/etc" /etc
  mount --bind "$1/log" /var/log
  exec /usr/bin/python3 "$2/tests/system/launcher.py" 127.0.0.1 "$3" "$2/build/wharfd" -l \
    --tls-cert="$1/tls.pem"' \
  sh "$F" "$top" "$port" || true
