#!/bin/sh
# Installs what a fresh Debian 12 machine lacks to build and test wharfd.
set -eu
packages="g++ cmake make libpam0g-dev libcrypt-dev libgtest-dev python3 python3-pytest
  whois iproute2 util-linux curl lftp wget socat libpam-wrapper libpam-modules tnftp ncftp busybox xinetd man-db systemd
  clang libclang-rt-14-dev libssl-dev openssl gnutls-bin"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi
