#!/bin/sh
# Runs the system tests as root in a private mount namespace: a fixture copy of
# /etc over /etc, a fixture /var/log, and a private /dev whose /dev/log the
# tests own, so the real machine's accounts and logs are never touched.
# usage: tests/system/run.sh BUILD_DIR [pytest arguments]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shift
if [ "$(id -u)" != 0 ]; then
  echo "system tests need root (mount namespaces, account switching)" >&2
  exit 1
fi
if [ -S /var/run/nscd/socket ]; then
  echo "nscd is running: it would answer account lookups from the real files" >&2
  exit 1
fi
# Without test paths among the arguments, run the whole suite.
paths_given=no
for arg in "$@"; do
  [ -e "${arg%%::*}" ] && paths_given=yes
done
[ "$paths_given" = yes ] || set -- "$@" "$here"
F=$(mktemp -d /tmp/wharfd-fixture.XXXXXX)
trap 'rm -rf "$F"' EXIT
# Session users must be able to walk down to their home directories.
chmod 711 "$F"
/usr/bin/python3 "$here/fixture.py" "$F"
unshare --mount --propagation private -- sh -c '
  set -e
  F=$1; shift
  mount --bind "$F/etc" /etc
  mount --bind "$F/log" /var/log
  mkdir -p "$F/dev" "$F/run"
  mount -t tmpfs -o mode=755 tmpfs "$F/dev"
  cp -a /dev/null /dev/zero /dev/full /dev/random /dev/urandom "$F/dev/"
  ln -s /proc/self/fd "$F/dev/fd"
  mkdir "$F/dev/pts" "$F/dev/shm"
  ln -s pts/ptmx "$F/dev/ptmx"
  mount --bind "$F/dev" /dev
  # Terminals of its own, for tests of what a program says on one.
  mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
  mount --bind "$F/run" /run
  exec "$@"' sh "$F" env WHARFD_FIXTURE="$F" WHARFD_BIN="$build/wharfd" WHARFD_BUILD="$build" \
  /usr/bin/python3 -m pytest -p no:cacheprovider --rootdir "$here" "$@"
