#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a throw-away root and runs what
# it holds: zem-host --help, then a host serving a directory and a round
# trip through it with the packaged zem. Prints "package: N passed, N failed".
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZEM_BUILD_DIR:-$top/build}/package"
jobs=$(nproc)
werror="${ZEM_WERROR:-OFF}"

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DZEM_TESTS=OFF \
  -DZEM_WERROR="$werror" >/dev/null
cmake --build "$build" -j"$jobs"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/zem_*.deb | head -1)

passed=0 failed=0
check() { # description, command...
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $what"; else failed=$((failed + 1)); echo "FAILED: $what"; fi
}

root=$(mktemp -d)
work=$(mktemp -d)
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$root" "$work"
}
trap cleanup EXIT

dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"
libdir=$(dirname "$(find "$root" -name libzem_svc.so -print -quit)")
for f in usr/bin/zem usr/bin/zem-host usr/share/zem/zem_msg_res etc/zem/zem-host.ini \
         usr/lib/systemd/system/zem-host.service usr/share/man/man1/zem.1 usr/share/man/man8/zem-host.8 \
         usr/share/bash-completion/completions/zem; do
  check "the package holds /$f" test -e "$root/$f"
done
check "the configuration is a conffile" grep -qx /etc/zem/zem-host.ini "$root/DEBIAN/conffiles"
check "the unit runs zem-host as its own user" grep -q '^User=zem$' "$root/usr/lib/systemd/system/zem-host.service"
check "the package holds zem's NATS support" test -e "$libdir/zem/libzem_nats.so"
check "the package depends on its libraries" sh -c "dpkg-deb -f '$deb' Depends | grep -q libarchive13"
check "the package depends on the NATS library" sh -c "dpkg-deb -f '$deb' Depends | grep -q libnats"
check "the package depends on the digest library" sh -c "dpkg-deb -f '$deb' Depends | grep -q libxxhash0"

export LD_LIBRARY_PATH="$libdir"
check "zem-host --help" sh -c "'$root/usr/bin/zem-host' --help | grep -q 'zem-host'"
check "zem --help" sh -c "'$root/usr/bin/zem' --help >/dev/null"

mkdir -p "$work/served"
"$root/usr/bin/zem-host" --plugin "$libdir/libzem_svc.so" --attr "qk_dat_dir=$root/usr/share/zem" \
  --listen 127.0.0.1:0 "$work/served" 2>"$work/host.log" &
host_pid=$!
for _ in $(seq 100); do
  grep -q "service started" "$work/host.log" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/host.log" | head -1)
check "the packaged host started" test -n "$port"
head -c 3000000 /dev/urandom >"$work/file"
zem=("$root/usr/bin/zem" --url "tcp://127.0.0.1:$port" --quiet)
check "zem put through the packaged host" "${zem[@]}" put "$work/file" stored/file
check "zem get through the packaged host" "${zem[@]}" get stored/file "$work/back"
check "the round trip is byte-exact" cmp "$work/file" "$work/back"
check "the file landed in the served directory" cmp "$work/file" "$work/served/stored/file"
mkdir -p "$work/tree/sub" && printf 'one\n' >"$work/tree/sub/a" && printf 'two\n' >"$work/tree/b"
check "zem put -r through the packaged host" "${zem[@]}" put -r "$work/tree" stored/tree
check "zem get -r through the packaged host" "${zem[@]}" get -r stored/tree "$work/tree-back"
check "the tree's round trip is exact" diff -r "$work/tree" "$work/tree-back"
# Nothing listens there: zem must get as far as trying, with its NATS module.
check "zem over NATS finds its module" sh -c \
  "'$root/usr/bin/zem' --url nats://127.0.0.1:1 --timeout 2 du x 2>&1 | grep -q 'cannot connect to nats://'"
kill "$host_pid"; wait "$host_pid" || true; host_pid=""

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
