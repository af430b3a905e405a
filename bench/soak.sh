#!/bin/sh
# A soak run against the daemon (bench/soak.py): 50 concurrent sessions for
# 30 minutes by default, in private mount, network and pid namespaces over
# the system tests' fixture accounts. Not part of the test command.
#
# usage: sudo bench/soak.sh [--minutes N] [--clients N] [--wharfd BINARY]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
wharfd=
pass=
while [ $# -gt 0 ]; do
  case $1 in
    --wharfd) wharfd=$(realpath "$2"); shift 2 ;;
    --minutes|--clients) pass="$pass $1 $2"; shift 2 ;;
    *) echo "usage: bench/soak.sh [--minutes N] [--clients N] [--wharfd BINARY]" >&2; exit 64 ;;
  esac
done
if [ "$(id -u)" != 0 ]; then
  echo "the soak run needs root (namespaces, account switching)" >&2
  exit 1
fi
if [ -z "$wharfd" ]; then
  "$top/tools/build.sh" "$top/build" >/dev/null
  wharfd=$top/build/wharfd
fi
F=$(mktemp -d /tmp/wharfd-soak.XXXXXX)
trap 'rm -rf "$F"' EXIT
chmod 711 "$F"
/usr/bin/python3 "$top/tests/system/fixture.py" "$F"
# shellcheck disable=SC2086
unshare --net --mount --pid --fork --kill-child --propagation private -- sh -c '
  set -e
  F=$1; shift
  mount --bind "$F/etc" /etc
  mount --bind "$F/log" /var/log
  mkdir -p "$F/dev" "$F/run"
  mount -t tmpfs -o mode=755 tmpfs "$F/dev"
  cp -a /dev/null /dev/zero /dev/full /dev/random /dev/urandom "$F/dev/"
  ln -s /proc/self/fd "$F/dev/fd"
  mount --bind "$F/dev" /dev
  mount --bind "$F/run" /run
  mount -t proc proc /proc
  ip link set lo up
  exec "$@"' sh "$F" /usr/bin/python3 "$here/soak.py" "$F" "$wharfd" $pass
