#!/bin/sh
# Side-by-side benchmark of wharfd against vsftpd, pure-ftpd and proftpd and
# against the floors of the machine (see bench/README.md).
#
# usage: sudo bench/run.sh [--rounds N] [--smoke] [--launch auto|daemon|inetd]
#                          [--wharfd BINARY] [--only KEY,...] [--strict]
#                          [--exec SHELL-COMMAND]
#
# Builds wharfd in release mode (build-bench/) unless --wharfd names a binary,
# builds the benchmark's client and launcher, unpacks Debian's vsftpd,
# pure-ftpd and proftpd into build-bench/ (never installed system-wide), and
# runs every server with the same account and files in private mount,
# network and pid namespaces. --smoke: tiny sizes and one round, to prove the
# paths work; exits non-zero only when a run failed (never because a figure
# is slow).
set -eu
# The shell reads a script as it runs it; the braces make it read all of it
# first, so that a checkout or merge during a long run cannot change the rest.
{
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=$top/build-bench
rounds=5
smoke=no
wharfd=
passthrough=
exec_cmd=
command="bench/run.sh $*"
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --smoke) smoke=yes; shift ;;
    --wharfd) wharfd=$(realpath "$2"); shift 2 ;;
    --exec) exec_cmd=$2; shift 2 ;;
    --launch|--only) passthrough="$passthrough $1 $2"; shift 2 ;;
    --strict) passthrough="$passthrough --strict"; shift ;;
    *) echo "usage: bench/run.sh [--rounds N] [--smoke] [--launch auto|daemon|inetd] [--wharfd BINARY] [--only KEY,...] [--strict] [--exec SHELL-COMMAND]" >&2
       exit 64 ;;
  esac
done
if [ "$(id -u)" != 0 ]; then
  echo "the benchmark needs root (namespaces, account switching)" >&2
  exit 1
fi

"$top/tools/install-deps.sh"

mkdir -p "$build/bench"
if [ -z "$wharfd" ]; then
  echo "== building wharfd (Release) in $build"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$build/bench/cmake.log" 2>&1 ||
    { cat "$build/bench/cmake.log"; exit 1; }
  cmake --build "$build" --target wharfd -j"$(nproc)" >>"$build/bench/cmake.log" 2>&1 ||
    { tail -40 "$build/bench/cmake.log"; exit 1; }
  wharfd=$build/wharfd
  revision=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$top" diff --quiet HEAD -- src 2>/dev/null || revision="$revision plus uncommitted changes"
  command="$command (wharfd $revision, Release)"
fi
echo "== building the benchmark client and launcher"
g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$build/bench/ftpbench" "$here/ftpbench.cpp" -lssl -lcrypto
g++ -std=c++20 -O2 -Wall -Wextra -static-libstdc++ -static-libgcc -o "$build/bench/privfloor" "$here/privsep_floor.cpp" -lcrypt
# One self-signed certificate for every server's TLS figures.
tls=$build/bench/tls
if [ ! -s "$tls/key.pem" ]; then
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=127.0.0.1 \
    -keyout "$tls/key.pem" -out "$tls/cert.pem" 2>/dev/null
fi
gcc -O2 -Wall -Wextra -o "$build/bench/launcher" "$here/launcher.c"

# The peers from Debian, unpacked only: their packages conflict with one
# another and their install scripts would create system accounts and start
# services. fetch NAME BINARY PACKAGE... unpacks into build-bench/NAME/root.
fetch() {
  name=$1 binary=$2; shift 2
  [ -x "$build/$name/root/$binary" ] && return 0
  echo "== fetching $name"
  rm -rf "${build:?}/$name"
  mkdir -p "$build/$name"
  (cd "$build/$name" && { apt-get download "$@" 2>/dev/null || { apt-get update -qq && apt-get download "$@"; }; })
  for deb in "$build/$name"/*.deb; do dpkg-deb -x "$deb" "$build/$name/root"; done
}
fetch vsftpd usr/sbin/vsftpd vsftpd
fetch pure-ftpd usr/sbin/pure-ftpd pure-ftpd
# proftpd's TLS module comes in a package of its own.
fetch proftpd usr/sbin/proftpd proftpd-core proftpd-mod-crypto
vsftpd=$build/vsftpd/root/usr/sbin/vsftpd
pureftpd=$build/pure-ftpd/root/usr/sbin/pure-ftpd
proftpd=$build/proftpd/root/usr/sbin/proftpd
# Their shared libraries are ordinary ones; install those that are missing.
for binary in "$vsftpd" "$pureftpd" "$proftpd" "$build/proftpd/root/usr/lib/proftpd/mod_tls.so"; do
  if ldd "$binary" | grep -q 'not found'; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      libwrap0 libcap2 libssl3 libpam0g libsodium23 libacl1 libidn2-0 libhiredis0.14 \
      libmemcached11 libmemcachedutil2 libpcre2-8-0 libpcre2-posix3 zlib1g
    break
  fi
done

F=$(mktemp -d /tmp/wharfd-bench.XXXXXX)
trap 'rm -rf "$F"' EXIT
chmod 711 "$F"
/usr/bin/python3 "$top/tests/system/fixture.py" "$F"
/usr/bin/python3 "$here/bench.py" prepare "$F"

if [ "$smoke" = yes ]; then
  rounds=1
  passthrough="$passthrough --smoke --results $build/bench/RESULTS-smoke.md"
  # The files live on a tmpfs inside the namespace; the full run needs about
  # 3 GiB of memory for them.
else
  # A partial run (--only) or a shell (--exec) leaves the published table alone.
  if printf '%s' "$passthrough" | grep -q -- '--only' || [ -n "$exec_cmd" ]; then
    passthrough="$passthrough --results $build/bench/RESULTS-partial.md"
  else
    passthrough="$passthrough --results $here/RESULTS.md --raw $build/bench/results.json"
  fi
  avail=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
  if [ "$avail" -lt 7 ]; then
    echo "only ${avail} GiB of memory available; the full run needs 7 (use --smoke)" >&2
    exit 1
  fi
fi

echo "== running (rounds: $rounds)"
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
  mkdir "$F/dev/pts" "$F/dev/shm"
  mount --bind "$F/dev" /dev
  mount --bind "$F/run" /run
  mount -t proc proc /proc
  # The test files live in memory, so that no server waits for the disk.
  mount -t tmpfs -o mode=755,size=16g tmpfs "$F/home/bench"
  "$@"' sh "$F" /usr/bin/python3 "$here/bench.py" run "$F" --wharfd "$wharfd" --vsftpd "$vsftpd" \
  --pureftpd "$pureftpd" --proftpd "$proftpd" --tls-cert "$tls/cert.pem" --tls-key "$tls/key.pem" \
  --client "$build/bench/ftpbench" --launcher "$build/bench/launcher" --rounds "$rounds" \
  --command "$command" $passthrough ${exec_cmd:+--exec "$exec_cmd"}
exit
}
