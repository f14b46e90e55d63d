#!/usr/bin/env bash
# zem side by side with the tools people would use instead, in one run, on
# loopback: a large file retrieved and stored (zem over TCP and NATS against
# socat, nginx + curl, the rsync daemon and raw NATS publish/subscribe), trees
# of many small files (against tar, tar | socat | tar and rsync -a), one small
# file in a new process (against curl), many small files in one command, and
# the peak memory of zem-host and zem. Each figure is the median of several
# runs, zem and its peers alternating, on a tmpfs and on the repository's disk;
# every transfer is checked byte for byte before its time counts. The table
# gives each ratio that issue 9 sets a target for. `--sweep` instead measures
# what the window and the chunk size buy, on loopback and over a link with a
# 20 ms delay each way. `--profile` records where zem-host and zem spend a
# retrieve's time. bench/README.md explains every row.
#
#   bench/compare.sh [options] [BUILD_DIR]      (BUILD_DIR default build/release)
#   bench/compare.sh --help
#
# Everything listens on 127.0.0.1 only; every server is started here and
# stopped by its process id when the script ends. Speed is never a failure:
# the script exits non-zero only when something breaks or a copy differs.
set -euo pipefail
shopt -s nullglob
export LC_ALL=C

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
script="$top/bench/compare.sh"

usage() {
  cat <<'EOF'
usage: bench/compare.sh [options] [BUILD_DIR]

  --size-mib N        size of the large file (default 1024)
  --runs N            runs per figure; the median counts (default 3)
  --files N           files of 4 KiB in each tree (default 10000)
  --reps N            new processes timed per small-file figure (default 20)
  --many N            files in the many-files row (default 100)
  --chunk BYTES       zem's large chunk over TCP (default 262144, zem-host's own)
  --nats-chunk BYTES  zem's large chunk over NATS (default 262144, zem-host's own)
  --fs LIST           filesystems, comma-separated: tmpfs,disk (default both)
  --rows LIST         rows, comma-separated: file,tree,small,many,concurrent
                      (default all)
  --concurrent N      concurrent retrieves for the host's memory row (default 100)
  --concurrent-mib N  size of each of them (default 64)
  --no-install        do not install missing peers with apt-get
  --digest ALG        zem's end-to-end check: xxh3 (zem's default), sha256 or
                      none; run the script once with each to see its cost
  --sweep             only the window x chunk sweep over TCP, on loopback and
                      over a delayed link (--delay-ms, --delay-mib)
  --delay-ms N        one-way delay of the sweep's slow link (default 20)
  --delay-mib N       file size on the slow link (default 64)
  --profile           only a perf profile of zem-host and zem during a retrieve
  --out DIR           where --profile writes (default BUILD_DIR/bench-profile)
EOF
}

# ---------------------------------------------------------------- options

build="$top/build/release"
size_mib=1024
runs=3
tree_files=10000
reps=20
many=100
chunk=262144
nats_chunk=262144
fs_list="tmpfs,disk"
rows="file,tree,small,many,concurrent"
concurrent=100
concurrent_mib=64
install=1
mode=compare
delay_ms=20
delay_mib=64
out=""
digest=""
while (($#)); do
  case "$1" in
    --size-mib) size_mib=$2; shift ;;
    --runs) runs=$2; shift ;;
    --files) tree_files=$2; shift ;;
    --reps) reps=$2; shift ;;
    --many) many=$2; shift ;;
    --chunk) chunk=$2; shift ;;
    --nats-chunk) nats_chunk=$2; shift ;;
    --fs) fs_list=$2; shift ;;
    --rows) rows=$2; shift ;;
    --concurrent) concurrent=$2; shift ;;
    --concurrent-mib) concurrent_mib=$2; shift ;;
    --no-install) install=0 ;;
    --digest) digest=$2; shift ;;
    --sweep) mode=sweep ;;
    --sweep-netem-inner) mode=sweep-netem-inner ;;  # used by --sweep inside its own network namespace
    --delay-ms) delay_ms=$2; shift ;;
    --delay-mib) delay_mib=$2; shift ;;
    --profile) mode=profile ;;
    --out) out=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "compare.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
for n in size_mib runs tree_files reps many chunk nats_chunk concurrent concurrent_mib delay_ms delay_mib; do
  [[ ${!n} =~ ^[0-9]+$ ]] || { echo "compare.sh: ${n//_/-} must be a whole number" >&2; exit 2; }
done
((runs >= 1 && size_mib >= 1 && chunk >= 1 && nats_chunk >= 1)) || { echo "compare.sh: sizes and runs must be at least 1" >&2; exit 2; }
build="$(cd "$build" 2>/dev/null && pwd)" || { echo "compare.sh: no build directory $build" >&2; exit 2; }
has_row() { [[ ",$rows," == *",$1,"* ]]; }

host_bin="$build/host/zem-host"
zem_bin="$build/client/zem"
plugin="$build/plugin/libzem_svc.so"
pubsub_bin="$build/bench/nats_pubsub"
proxy_bin="$build/bench/delay_proxy"
for f in "$host_bin" "$zem_bin" "$plugin"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "compare.sh: missing $f; build the optimised configuration first:" >&2
    echo "  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build/release" >&2; exit 2; }
done

# ---------------------------------------------------------------- peers

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
policy_made=""

# Installs what is missing (idempotent). Debian 12's `nginx` package carries
# the WebDAV module that PUT needs; nginx-light and nginx-full only add
# modules on top of it. A package's own service must not start on 0.0.0.0
# during the install: without a policy-rc.d we hold one for that long.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if ((!install)); then echo "compare.sh: missing packages: ${missing[*]} (--no-install given)" >&2; exit 2; fi
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    policy_made=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    { $SUDO apt-get update -q >/dev/null && $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null; }
  if [ -n "$policy_made" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; policy_made=""; fi
}

# ---------------------------------------------------------------- process and scratch bookkeeping

declare -A live=()        # pids started here and not yet waited for
scratch=""
tmpfs_mount=""
cleanup() {
  local p
  for p in "${!live[@]}"; do
    pkill -TERM -P "$p" 2>/dev/null || true
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${!live[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$tmpfs_mount" ]; then umount "$tmpfs_mount" 2>/dev/null || umount -l "$tmpfs_mount" 2>/dev/null || true; fi
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
  if [ -n "${shm_dir:-}" ]; then rm -rf "$shm_dir"; fi
  if [ -n "$policy_made" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started() { live[$1]=1; }
# Waits for a process started here; its exit status is the caller's.
finish() { local p=$1 rc=0; wait "$p" || rc=$?; unset "live[$p]"; return "$rc"; }
stop() { local p=$1; kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; unset "live[$p]"; }

fail() { echo "compare.sh: $*" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null && return
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    ss -Hltn "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

# A listener is ready when the kernel shows its socket; connecting to find
# out would use up a one-shot listener such as socat's.
wait_listen() {
  local port=$1 i
  for i in $(seq 200); do
    ss -Hltn "sport = :$port" | grep -q . && return 0
    sleep 0.05
  done
  fail "nothing listens on 127.0.0.1:$port"
}

# ---------------------------------------------------------------- timing and figures

# Read without a subshell: on this machine a fork costs milliseconds.
now_us=""
clock() { now_us=${EPOCHREALTIME/./}; }
declare -A samples=()     # "fs|case" -> microseconds of each run, space-separated
declare -A peak=()        # "fs|what" -> largest resident set in KiB
declare -A peak_of=()     # "fs|what" -> the transfer that reached it
memory_pass=0             # 1 while zem's peak memory is taken: nothing is timed
add_sample() { ((memory_pass)) || samples[$1]+="$2 "; }
zem_peak() { # transfer: zem's peak memory in the memory pass
  if ((memory_pass)); then add_peak "$fs|zem" "$(cat "$rss_file")" "$1"; fi
}
add_peak() { # key KiB [transfer]
  local k=$1 v=$2
  if [ -z "${peak[$k]:-}" ] || ((v > peak[$k])); then peak[$k]=$v; peak_of[$k]=${3:-}; fi
}
median() { # microseconds, empty when there is no sample
  tr ' ' '\n' <<<"${samples[$1]:-}" | grep . | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
hsize() { # 7168 B, 256 KiB, 1 MiB
  if (($1 % 1048576 == 0)); then echo "$(($1 / 1048576)) MiB"
  elif (($1 % 1024 == 0 && $1 >= 65536)); then echo "$(($1 / 1024)) KiB"
  else echo "$1 B"; fi
}
mibps() { awk -v b="$1" -v us="$2" 'BEGIN { printf "%.0f", b / 1048576 / (us / 1e6) }'; }
secs() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1e6 }'; }
msecs() { awk -v us="$1" -v d="${2:-1}" 'BEGIN { printf "%.*f", d, us / 1e3 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# zem-host's window over NATS when its configuration sets none: 20, or as
# many chunks as keep 4 MiB in flight.
nats_default_window() { awk -v c="$1" 'BEGIN { w = int((4194304 + c - 1) / c); print (w > 20 ? w : 20) }'; }
met() { awk -v r="$1" -v op="$2" -v t="$3" 'BEGIN { print ((op == ">=" ? r >= t : r <= t) ? "yes" : "no") }'; }

# zem through the named host. Timed runs start zem itself; only the untimed
# memory pass wraps it in GNU time (a process of its own, several ms on a slow
# machine), whose figure of the peak memory lands in $rss_file.
# A host's window paces its retrieves; zem paces its stores itself, with the
# host's window or 1 MiB in flight, whichever is more, as a user's zem does.
# Only the sweep, which measures each window both ways, gives zem the host's.
declare -A host_pid=() host_url=() host_subject=() host_chunk=() host_window=()
zem_to() {
  local name=$1; shift
  local args=(--url "${host_url[$name]}" --buffer-size "${host_chunk[$name]}" --quiet --timeout 600)
  [[ $mode != sweep* || ${host_window[$name]} == default ]] || args+=(--window "${host_window[$name]}")
  [ -z "${host_subject[$name]}" ] || args+=(--subject "${host_subject[$name]}")
  [ -z "$digest" ] || args+=(--digest "$digest")
  if ((memory_pass)); then
    /usr/bin/time -f %M -o "$rss_file" "$zem_bin" "${args[@]}" "$@"
  else
    "$zem_bin" "${args[@]}" "$@"
  fi
}

# ---------------------------------------------------------------- servers

# start_host NAME tcp|nats CHUNK WINDOW [zem-host options...]
# WINDOW "default": zem-host's own, which zem learns when it connects.
start_host() {
  local name=$1 kind=$2 c=$3 w=$4; shift 4
  local log="$work/host-$name.log" args=(--plugin "$plugin" --attr "qk_dat_dir=$top/conf"
    --attr "zem_buffer_size=$c")
  [ "$w" = default ] || args+=(--attr "zem_window_size=$w")
  if [ "$kind" = tcp ]; then
    local port; port=$(free_port)
    args+=(--listen "127.0.0.1:$port")
    host_url[$name]="tcp://127.0.0.1:$port"
    host_subject[$name]=""
  else
    args+=(--nats "nats://127.0.0.1:$nats_port" --subject "$name")
    host_url[$name]="nats://127.0.0.1:$nats_port"
    host_subject[$name]=$name
  fi
  "$host_bin" "${args[@]}" "$@" "$srv" 2>"$log" &
  host_pid[$name]=$!
  started "$!"
  host_chunk[$name]=$c
  host_window[$name]=$w
  local i
  for i in $(seq 200); do
    grep -q "service started" "$log" && return 0
    kill -0 "${host_pid[$name]}" 2>/dev/null || break
    sleep 0.05
  done
  cat "$log" >&2
  fail "zem-host $name did not start"
}
host_hwm_kib() { awk '/^VmHWM/ { print $2 }' "/proc/${host_pid[$1]}/status"; }
stop_host() { stop "${host_pid[$1]}"; unset "host_pid[$1]"; }

start_nats() {
  nats_port=$(free_port)
  /usr/sbin/nats-server -a 127.0.0.1 -p "$nats_port" >"$work/nats.log" 2>&1 &
  nats_pid=$!
  started "$nats_pid"
  wait_listen "$nats_port"
}

start_nginx() {
  nginx_port=$(free_port)
  mkdir -p "$work/nginx" "$fsdir/nginx-body"
  local user=""
  [ "$(id -u)" -ne 0 ] || user="user root root;"
  # The PUT body is written to a temporary file on the served filesystem and
  # renamed into place, as the rsync daemon and zem do.
  cat >"$work/nginx/nginx.conf" <<EOF
$user
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_max_body_size 0;
  client_body_temp_path $fsdir/nginx-body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $srv;
    location / {
      dav_methods PUT;
      create_full_put_path on;
    }
  }
}
EOF
  nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  started "$nginx_pid"
  wait_listen "$nginx_port"
}

start_rsyncd() {
  rsync_port=$(free_port)
  local ids=""
  [ "$(id -u)" -ne 0 ] || ids=$'uid = root\ngid = root'
  cat >"$work/rsyncd.conf" <<EOF
use chroot = false
log file = $work/rsyncd.log
$ids
[zem]
  path = $srv
  read only = false
EOF
  rsync --daemon --no-detach --config="$work/rsyncd.conf" --address=127.0.0.1 --port="$rsync_port" &
  rsync_pid=$!
  started "$rsync_pid"
  wait_listen "$rsync_port"
}

# ---------------------------------------------------------------- scratch filesystems

scratch_root() { # the disk the repository is on
  local d="$top/build"
  [ -d "$d" ] || d="$top"
  echo "$d"
}
# Sets fsdir to an empty directory on the named filesystem.
make_fsdir() {
  case "$1" in
    tmpfs)
      if [ "$(id -u)" -eq 0 ]; then
        tmpfs_mount="$scratch/tmpfs"
        mkdir -p "$tmpfs_mount"
        mount -t tmpfs -o "size=$((size_mib * 4 + 2048))m,mode=0700" zem-bench "$tmpfs_mount"
        fsdir="$tmpfs_mount/data"
      else
        shm_dir=$(mktemp -d /dev/shm/zem-bench.XXXXXX)
        fsdir="$shm_dir/data"
      fi ;;
    disk) fsdir="$scratch/disk" ;;
    *) fail "unknown filesystem $1 (tmpfs or disk)" ;;
  esac
  mkdir -p "$fsdir"
}
drop_fsdir() {
  rm -rf "$fsdir"
  if [ -n "$tmpfs_mount" ]; then umount "$tmpfs_mount"; rmdir "$tmpfs_mount"; tmpfs_mount=""; fi
  if [ -n "${shm_dir:-}" ]; then rm -rf "$shm_dir"; shm_dir=""; fi
}

# Test data: the large file, a tree of 4 KiB files in folders of 100, one
# small file and the files of the many-files row, all random.
make_data() {
  mkdir -p "$srv/up" "$srv/many" "$dst"
  head -c "$((size_mib * 1048576))" /dev/urandom >"$srv/big.bin"
  local d left=$tree_files n
  for ((d = 0; left > 0; d++)); do
    n=$((left < 100 ? left : 100))
    mkdir -p "$srv/tree/d$d"
    head -c "$((n * 4096))" /dev/urandom | split -b 4096 -d -a 3 - "$srv/tree/d$d/f"
    left=$((left - n))
  done
  head -c 4096 /dev/urandom >"$srv/small.bin"
  head -c "$((many * 4096))" /dev/urandom | split -b 4096 -d -a 4 - "$srv/many/f"
}

same_file() { cmp -s "$1" "$2" || fail "$3: the copy differs from the original"; }
same_tree() { diff -r -q "$1" "$2" >/dev/null || fail "$3: the copied tree differs from the original"; }
timed() { local t0; clock; t0=$now_us; "$@"; clock; took=$((now_us - t0)); }
# zem syncs every file it writes before it reports success; on the disk the
# peers' single-file copies are synced as well, inside their time.
sync_on_disk() { [ "$fs" != disk ] || sync "$1"; }
then_sync() { local f=$1; shift; "$@"; sync_on_disk "$f"; }

# ---------------------------------------------------------------- cases
# Each case makes one transfer, checks it, and adds its time to samples.

bytes=0
case_get_zem() { # host
  timed zem_to "$1" get big.bin "$dst/get.bin"
  same_file "$srv/big.bin" "$dst/get.bin" "retrieve through $1"
  add_sample "$fs|get.zem-$1" "$took"; zem_peak "retrieve, $1"
  rm -f "$dst/get.bin"
}
case_put_zem() {
  timed zem_to "$1" put "$srv/big.bin" "up/$1.bin"
  same_file "$srv/big.bin" "$srv/up/$1.bin" "store through $1"
  add_sample "$fs|put.zem-$1" "$took"; zem_peak "store, $1"
  rm -f "$srv/up/$1.bin"
}
socat_pipe() { # FROM TO of the listener, FROM TO of the connecting side, the file written
  local port; port=$(free_port)
  socat -b 1048576 -u "${1//PORT/$port}" "${2//PORT/$port}" &
  local pid=$!; started "$pid"
  wait_listen "$port"
  local t0; clock; t0=$now_us
  socat -b 1048576 -u "${3//PORT/$port}" "${4//PORT/$port}"
  finish "$pid"
  sync_on_disk "$5"
  clock; took=$((now_us - t0))
}
case_get_socat() {
  socat_pipe "OPEN:$srv/big.bin,rdonly" "TCP-LISTEN:PORT,bind=127.0.0.1,reuseaddr" \
    "TCP:127.0.0.1:PORT" "CREATE:$dst/get.bin" "$dst/get.bin"
  same_file "$srv/big.bin" "$dst/get.bin" "socat retrieve"
  add_sample "$fs|get.socat" "$took"; rm -f "$dst/get.bin"
}
case_put_socat() {
  socat_pipe "TCP-LISTEN:PORT,bind=127.0.0.1,reuseaddr" "CREATE:$srv/up/socat.bin" \
    "OPEN:$srv/big.bin,rdonly" "TCP:127.0.0.1:PORT" "$srv/up/socat.bin"
  same_file "$srv/big.bin" "$srv/up/socat.bin" "socat store"
  add_sample "$fs|put.socat" "$took"; rm -f "$srv/up/socat.bin"
}
case_get_curl() {
  timed then_sync "$dst/get.bin" curl -sS -f -o "$dst/get.bin" "http://127.0.0.1:$nginx_port/big.bin"
  same_file "$srv/big.bin" "$dst/get.bin" "curl GET"
  add_sample "$fs|get.curl" "$took"; rm -f "$dst/get.bin"
}
case_put_curl() {
  timed then_sync "$srv/up/curl.bin" curl -sS -f -o /dev/null -T "$srv/big.bin" "http://127.0.0.1:$nginx_port/up/curl.bin"
  same_file "$srv/big.bin" "$srv/up/curl.bin" "curl PUT"
  add_sample "$fs|put.curl" "$took"; rm -f "$srv/up/curl.bin"
}
case_get_rsync() {
  timed then_sync "$dst/get.bin" rsync -a "rsync://127.0.0.1:$rsync_port/zem/big.bin" "$dst/get.bin"
  same_file "$srv/big.bin" "$dst/get.bin" "rsync retrieve"
  add_sample "$fs|get.rsync" "$took"; rm -f "$dst/get.bin"
}
case_put_rsync() {
  timed then_sync "$srv/up/rsync.bin" rsync -a "$srv/big.bin" "rsync://127.0.0.1:$rsync_port/zem/up/rsync.bin"
  same_file "$srv/big.bin" "$srv/up/rsync.bin" "rsync store"
  add_sample "$fs|put.rsync" "$took"; rm -f "$srv/up/rsync.bin"
}
# Like socat's, the raw figure reads the file and writes (and syncs) its copy.
case_raw_nats() { # message size
  local count=$(((bytes + $1 - 1) / $1)) line
  line=$("$pubsub_bin" "nats://127.0.0.1:$nats_port" "$1" "$count" 600 "$srv/big.bin" "$dst/raw-nats.bin") ||
    fail "raw NATS pub/sub of $1 B failed"
  same_file "$srv/big.bin" "$dst/raw-nats.bin" "raw NATS pub/sub"; rm -f "$dst/raw-nats.bin"
  # "N MiB/s  (C messages of S bytes in T s)": keep T.
  local s; s=$(sed -n 's/.* in \([0-9.]*\) s).*/\1/p' <<<"$line")
  add_sample "$fs|raw-nats-$1" "$(awk -v s="$s" 'BEGIN { printf "%d", s * 1e6 }')"
}

case_tree_get_zem() {
  timed zem_to "$1" get -r tree "$dst/tree-zem"
  same_tree "$srv/tree" "$dst/tree-zem" "tree retrieve through $1"
  add_sample "$fs|tget.zem-$1" "$took"; zem_peak "tree retrieve, $1"
  rm -rf "$dst/tree-zem"
}
case_tree_put_zem() {
  timed zem_to "$1" put -r "$srv/tree" "up/tree-$1"
  same_tree "$srv/tree" "$srv/up/tree-$1" "tree store through $1"
  add_sample "$fs|tput.zem-$1" "$took"; zem_peak "tree store, $1"
  rm -rf "$srv/up/tree-$1"
}
tar_local() { tar -C "$1" -cf - tree | tar -C "$2" -xf -; }
case_tree_tar() { # get|put: the same pipe, from the served tree or into it
  local into=$dst/tree-tar
  [ "$1" = get ] || into=$srv/up/tree-tar
  mkdir -p "$into"
  timed tar_local "$srv" "$into"
  same_tree "$srv/tree" "$into/tree" "local tar"
  add_sample "$fs|t$1.tar" "$took"; rm -rf "$into"
}
case_tree_socat() {
  local into=$dst/tree-socat
  [ "$1" = get ] || into=$srv/up/tree-socat
  mkdir -p "$into"
  local port; port=$(free_port)
  (socat -b 1048576 -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" STDOUT | tar -C "$into" -xf -) &
  local pid=$!; started "$pid"
  wait_listen "$port"
  local t0; clock; t0=$now_us
  tar -C "$srv" -cf - tree | socat -b 1048576 -u STDIN "TCP:127.0.0.1:$port"
  finish "$pid"
  clock; took=$((now_us - t0))
  same_tree "$srv/tree" "$into/tree" "tar | socat | tar"
  add_sample "$fs|t$1.socat" "$took"; rm -rf "$into"
}
case_tree_get_rsync() {
  timed rsync -a "rsync://127.0.0.1:$rsync_port/zem/tree/" "$dst/tree-rsync/"
  same_tree "$srv/tree" "$dst/tree-rsync" "rsync tree retrieve"
  add_sample "$fs|tget.rsync" "$took"; rm -rf "$dst/tree-rsync"
}
case_tree_put_rsync() {
  timed rsync -a "$srv/tree/" "rsync://127.0.0.1:$rsync_port/zem/up/tree-rsync/"
  same_tree "$srv/tree" "$srv/up/tree-rsync" "rsync tree store"
  add_sample "$fs|tput.rsync" "$took"; rm -rf "$srv/up/tree-rsync"
}

# One small file, each time in a new process: the figure is the time per process.
small_loop() {
  local i
  case "$1" in
    true) for ((i = 0; i < reps; i++)); do /bin/true; done ;;
    help) for ((i = 0; i < reps; i++)); do "$zem_bin" --help >/dev/null; done ;;
    curl) for ((i = 0; i < reps; i++)); do curl -sS -f -o "$dst/small/c$i" "http://127.0.0.1:$nginx_port/small.bin"; done ;;
    *) for ((i = 0; i < reps; i++)); do zem_to "$1" get small.bin "$dst/small/z$i"; done ;;
  esac
}
case_small() {
  mkdir -p "$dst/small"
  timed small_loop "$1"
  local f
  for f in "$dst"/small/*; do same_file "$srv/small.bin" "$f" "small file ($1)"; done
  add_sample "$fs|small.$1" "$((took / reps))"; rm -rf "$dst/small"
}

many_names() { local i; for ((i = 0; i < many; i++)); do printf 'many/f%04d\n' "$i"; done; }
# `zem get R1 R2 ... DIR/` where the CLI takes several sources.
many_supported() {
  mkdir -p "$dst/probe"
  local ok=0
  zem_to tcp-big get many/f0000 many/f0001 "$dst/probe/" >/dev/null 2>&1 &&
    cmp -s "$srv/many/f0000" "$dst/probe/f0000" && cmp -s "$srv/many/f0001" "$dst/probe/f0001" && ok=1
  rm -rf "$dst/probe"
  ((ok))
}
case_many_zem() {
  mkdir -p "$dst/many"
  local names; mapfile -t names < <(many_names)
  timed zem_to tcp-big get "${names[@]}" "$dst/many/"
  same_tree "$srv/many" "$dst/many" "many files through zem"
  add_sample "$fs|many.zem" "$((took / many))"; zem_peak "many files"
  rm -rf "$dst/many"
}
# curl fetches all the URLs of one command over one connection.
case_many_curl() {
  mkdir -p "$dst/many"
  local args=() n
  while read -r n; do args+=(-o "$dst/$n" "http://127.0.0.1:$nginx_port/$n"); done < <(many_names)
  timed curl -sS -f "${args[@]}"
  same_tree "$srv/many" "$dst/many" "many files through curl"
  add_sample "$fs|many.curl" "$((took / many))"; rm -rf "$dst/many"
}

# ---------------------------------------------------------------- one filesystem

# The cases of one run, peers between zem's; every other run goes backwards so
# that no tool always follows the same one.
run_cases() {
  local list=()
  if has_row file; then
    list+=("case_get_socat" "case_get_zem tcp-big" "case_get_curl" "case_get_zem tcp-7168"
      "case_get_rsync" "case_get_zem nats-7168" "case_raw_nats 7168" "case_get_zem nats-big"
      "case_raw_nats $nats_chunk"
      "case_put_socat" "case_put_zem tcp-big" "case_put_curl" "case_put_zem tcp-7168"
      "case_put_rsync" "case_put_zem nats-7168" "case_put_zem nats-big")
  fi
  if has_row tree; then
    list+=("case_tree_tar get" "case_tree_get_zem tcp-big" "case_tree_socat get" "case_tree_get_zem nats-big"
      "case_tree_get_rsync"
      "case_tree_tar put" "case_tree_put_zem tcp-big" "case_tree_socat put" "case_tree_put_zem nats-big"
      "case_tree_put_rsync")
  fi
  if has_row small; then
    list+=("case_small true" "case_small tcp-big" "case_small help" "case_small curl" "case_small nats-big")
  fi
  if has_row many && ((many_ok)); then
    list+=("case_many_zem" "case_many_curl")
  fi
  if [ "${2:-}" = zem ]; then # zem's own cases only
    local c all=("${list[@]}"); list=()
    for c in "${all[@]}"; do [[ $c != *_zem* ]] || list+=("$c"); done
  fi
  local i n=${#list[@]}
  for ((i = 0; i < n; i++)); do
    local c=${list[$(( $1 % 2 ? i : n - 1 - i ))]}
    # On the disk each case starts with nothing of the one before left to
    # write: a tool that syncs would otherwise pay for the removal of the
    # last case's copies in its first journal commit.
    [ "$fs" != disk ] || sync -f "$fsdir"
    # shellcheck disable=SC2086  # a case name and its argument
    $c
  done
}

measure_fs() {
  fs=$1
  make_fsdir "$fs"
  srv="$fsdir/srv"
  dst="$fsdir/dst"
  work="$fsdir/work"
  mkdir -p "$work"
  rss_file="$work/rss"
  echo "[$fs] making test data in $fsdir" >&2
  make_data
  bytes=$(stat -c %s "$srv/big.bin")
  start_nats
  start_nginx
  start_rsyncd
  start_host tcp-big tcp "$chunk" 20
  start_host tcp-7168 tcp 7168 20
  start_host nats-7168 nats 7168 default
  start_host nats-big nats "$nats_chunk" default
  many_ok=0
  if has_row many; then
    if many_supported; then many_ok=1; else echo "[$fs] zem takes one file per command: the many-files row is n/a" >&2; fi
  fi
  local r
  for ((r = 1; r <= runs; r++)); do
    echo "[$fs] run $r of $runs" >&2
    run_cases "$r"
  done
  echo "[$fs] zem's peak memory in each transfer (untimed)" >&2
  memory_pass=1
  run_cases 1 zem
  memory_pass=0
  local h
  for h in tcp-big tcp-7168 nats-7168 nats-big; do
    peak["$fs|host-$h"]=$(host_hwm_kib "$h")
    stop_host "$h"
  done
  stop "$rsync_pid"; stop "$nginx_pid"; stop "$nats_pid"
  printf -v "fs_type_$fs" '%s' "$(findmnt -n -o FSTYPE --target "$fsdir" 2>/dev/null || stat -f -c %T "$fsdir")"
  printf -v "fs_where_$fs" '%s' "$fsdir"
  drop_fsdir
}

# Many concurrent retrieves through one host: its peak memory is the figure.
measure_concurrent() {
  fs=disk
  fsdir="$scratch/concurrent"
  srv="$fsdir/srv"; dst="$fsdir/dst"; work="$fsdir/work"
  mkdir -p "$srv" "$dst" "$work"
  rss_file="$work/rss"
  echo "[concurrent] $concurrent retrieves of $concurrent_mib MiB at once" >&2
  head -c "$((concurrent_mib * 1048576))" /dev/urandom >"$srv/c.bin"
  printf '[host]\ntcp_max_connections = %d\n' "$((concurrent + 8))" >"$work/host.ini"
  start_host tcp-conc tcp "$chunk" 20 --config "$work/host.ini"
  memory_pass=1
  local i pids=() t0
  clock; t0=$now_us
  for ((i = 0; i < concurrent; i++)); do
    rss_file="$work/rss.$i" zem_to tcp-conc get c.bin "$dst/c$i.bin" &
    pids+=("$!"); started "$!"
  done
  for i in "${pids[@]}"; do finish "$i" || fail "a concurrent retrieve failed"; done
  clock; conc_us=$((now_us - t0))
  peak["conc|host"]=$(host_hwm_kib tcp-conc)
  stop_host tcp-conc
  for ((i = 0; i < concurrent; i++)); do
    same_file "$srv/c.bin" "$dst/c$i.bin" "concurrent retrieve $i"
    add_peak "conc|zem" "$(cat "$work/rss.$i")"
  done
  memory_pass=0
  rm -rf "$fsdir"
}

# ---------------------------------------------------------------- the table

row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }
mib_of() { awk -v k="$1" 'BEGIN { printf "%.0f MiB", k / 1024 }'; }
mib_num() { awk -v k="$1" 'BEGIN { print k / 1024 }'; }

print_fs_table() {
  local f=$1 type="fs_type_$1" where="fs_where_$1"
  local mb=$((size_mib)) b=$bytes
  echo
  echo "### $f (${!type}), $mb MiB file, $tree_files-file trees, median of $runs"
  echo
  echo "Scratch directory: ${!where}."
  echo
  row "work" "tool" "figure" "ratio" "target" "met"
  row "---" "---" "---:" "---" "---" "---"
  local m
  speed() { m=$(median "$f|$1"); [ -n "$m" ] && echo "$(mibps "$b" "$m") MiB/s" || echo "-"; }
  spd() { m=$(median "$f|$1"); [ -n "$m" ] && awk -v b="$b" -v us="$m" 'BEGIN { print b / us }' || echo ""; }
  # ratio_row WORK TOOL FIGURE NUM DEN NAME OP TARGET: NUM/DEN against the target
  ratio_cell() {
    local num=$1 den=$2 name=$3 op=$4 t=$5
    if [ -z "$num" ] || [ -z "$den" ]; then echo "| $name - | $op $t | - |"; return; fi
    local r; r=$(ratio "$num" "$den")
    echo "| $name $r | $op $t | $(met "$r" "$op" "$t") |"
  }
  if has_row file; then
    local dir verb
    for dir in get put; do
      [ "$dir" = get ] && verb="retrieve" || verb="store"
      local w="$verb $mb MiB" synced=""
      [ "$f" != disk ] || synced=" + fsync"
      row "$w" "socat -b 1 MiB$synced" "$(speed "$dir.socat")" "" "" ""
      row "$w" "nginx + curl $([ "$dir" = get ] && echo GET || echo PUT)$synced" "$(speed "$dir.curl")" "" "" ""
      row "$w" "rsync daemon$synced" "$(speed "$dir.rsync")" "" "" ""
      echo "| $w | zem tcp $(hsize "$chunk") x 20 | $(speed "$dir.zem-tcp-big") $(ratio_cell "$(spd "$dir.zem-tcp-big")" "$(spd "$dir.curl")" "zem/curl" ">=" 1.1)"
      echo "| $w | | $(ratio_cell "$(spd "$dir.zem-tcp-big")" "$(spd "$dir.socat")" "zem/socat" ">=" 0.6)"
      # zem stores at least 1 MiB ahead of acknowledgements, whatever window the host announces.
      local small="zem tcp 7168 B x 20"
      [ "$dir" = get ] || small+=", zem sends $(((1048576 + 7167) / 7168)) ahead"
      echo "| $w | $small | $(speed "$dir.zem-tcp-7168") $(ratio_cell "$(spd "$dir.zem-tcp-7168")" "$(spd "$dir.rsync")" "zem/rsync" ">=" 1.0)"
      if [ "$dir" = get ]; then
        row "$w" "raw NATS pub/sub 7168 B" "$(speed "raw-nats-7168")" "" "" ""
        row "$w" "raw NATS pub/sub $(hsize "$nats_chunk")" "$(speed "raw-nats-$nats_chunk")" "" "" ""
      fi
      echo "| $w | zem nats 7168 B x $(nats_default_window 7168) | $(speed "$dir.zem-nats-7168") $(ratio_cell "$(spd "$dir.zem-nats-7168")" "$(spd "raw-nats-7168")" "zem/raw-nats" ">=" 0.8)"
      echo "| $w | zem nats $(hsize "$nats_chunk") x $(nats_default_window "$nats_chunk") | $(speed "$dir.zem-nats-big") $(ratio_cell "$(spd "$dir.zem-nats-big")" "$(spd "raw-nats-$nats_chunk")" "zem/raw-nats" ">=" 0.8)"
    done
  fi
  if has_row tree; then
    local dir verb
    for dir in get put; do
      [ "$dir" = get ] && verb="tree retrieve" || verb="tree store"
      local w="$verb" tz tn tt ts tr
      tz=$(median "$f|t$dir.zem-tcp-big"); tn=$(median "$f|t$dir.zem-nats-big")
      tt=$(median "$f|t$dir.tar"); ts=$(median "$f|t$dir.socat"); tr=$(median "$f|t$dir.rsync")
      row "$w" "local tar c \\| tar x" "$(secs "$tt") s" "" "" ""
      row "$w" "tar \\| socat \\| tar" "$(secs "$ts") s" "" "" ""
      row "$w" "rsync -a daemon" "$(secs "$tr") s" "" "" ""
      echo "| $w | zem tcp $(hsize "$chunk") | $(secs "$tz") s $(ratio_cell "$tt" "$tz" "tar/zem" ">=" 0.8)"
      echo "| $w | | $(ratio_cell "$tr" "$tz" "rsync/zem" ">=" 1.5)"
      echo "| $w | zem nats $(hsize "$nats_chunk") | $(secs "$tn") s $(ratio_cell "$tz" "$tn" "zem-tcp/zem-nats" ">=" 0.5)"
    done
  fi
  if has_row small; then
    local w="one 4 KiB file, new process" zt zc
    zt=$(median "$f|small.tcp-big"); zc=$(median "$f|small.curl")
    row "$w" "/bin/true" "$(msecs "$(median "$f|small.true")") ms" "" "" ""
    row "$w" "zem --help" "$(msecs "$(median "$f|small.help")") ms" "" "" ""
    row "$w" "curl" "$(msecs "$zc") ms" "" "" ""
    echo "| $w | zem get, tcp | $(msecs "$zt") ms $(ratio_cell "$zt" "$zc" "zem/curl time" "<=" 0.6)"
    row "$w" "zem get, nats" "$(msecs "$(median "$f|small.nats-big")") ms" "" "" ""
  fi
  if has_row many; then
    local w="$many files of 4 KiB, one command"
    if ((many_ok)); then
      local mz; mz=$(median "$f|many.zem")
      row "$w" "curl, $many URLs" "$(msecs "$(median "$f|many.curl")" 2) ms/file" "" "" ""
      echo "| $w | zem get R1 ... R$many DIR/ | $(msecs "$mz" 2) ms/file | | <= 0.3 ms | $(met "$(msecs "$mz" 2)" "<=" 0.3) |"
    else
      row "$w" "zem" "n/a (one file per command)" "" "<= 0.3 ms" "-"
    fi
  fi
  local h
  for h in tcp-big tcp-7168 nats-7168 nats-big; do
    row "memory" "zem-host $h, peak RSS (VmHWM)" "$(mib_of "${peak[$f|host-$h]}")" "" "" ""
  done
  [ -z "${peak[$f|zem]:-}" ] ||
    row "memory" "zem, peak RSS of any transfer" "$(mib_of "${peak[$f|zem]}") (${peak_of[$f|zem]})" "" "<= 32 MiB" \
      "$(met "$(mib_num "${peak[$f|zem]}")" "<=" 32)"
}

print_concurrent() {
  echo
  echo "### $concurrent concurrent retrieves of $concurrent_mib MiB (disk, tcp $(hsize "$chunk") x 20)"
  echo
  row "work" "tool" "figure" "ratio" "target" "met"
  row "---" "---" "---:" "---" "---" "---"
  row "concurrent" "all transfers together" "$(mibps "$((concurrent * concurrent_mib * 1048576))" "$conc_us") MiB/s" "" "" ""
  row "concurrent" "zem-host, peak RSS (VmHWM)" "$(mib_of "${peak[conc|host]}")" "" "<= 64 MiB" \
    "$(met "$(mib_num "${peak[conc|host]}")" "<=" 64)"
  row "concurrent" "zem, largest peak RSS" "$(mib_of "${peak[conc|zem]}")" "" "<= 32 MiB" \
    "$(met "$(mib_num "${peak[conc|zem]}")" "<=" 32)"
}

# ---------------------------------------------------------------- sweep

# One retrieve or store of the sweep; a failure is noted in the grid, since
# some windows may ask more of the host than it allows.
declare -A sweep_failed=()
sweep_case() { # get|put host
  local rc=0
  if [ "$1" = get ]; then
    timed zem_to "$2" get big.bin "$dst/get.bin" 2>>"$work/sweep-errors.log" || rc=$?
    ((rc)) || same_file "$srv/big.bin" "$dst/get.bin" "retrieve through $2"
    rm -f "$dst/get.bin"
  else
    timed zem_to "$2" put "$srv/big.bin" "up/$2.bin" 2>>"$work/sweep-errors.log" || rc=$?
    ((rc)) || same_file "$srv/big.bin" "$srv/up/$2.bin" "store through $2"
    rm -f "$srv/up/$2.bin"
  fi
  if ((rc)); then sweep_failed["$1|$2"]="exit $rc"; else add_sample "$fs|$1.zem-$2" "$took"; fi
}
sweep_speed() {
  local m; m=$(median "$fs|$1.zem-$2")
  if [ -n "${sweep_failed[$1|$2]:-}" ]; then echo "failed (${sweep_failed[$1|$2]})"
  elif [ -n "$m" ]; then mibps "$bytes" "$m"
  else echo "-"; fi
}

# sweep_grid LABEL MIB RUNS [proxy delay]: retrieve and store through a host
# per window and chunk; prints two grids of MiB/s.
sweep_grid() {
  local label=$1 mib=$2 nruns=$3 delay=${4:-}
  fs=$label  # keeps this grid's figures apart from another grid's
  local windows=(20 64 256) chunks=(7168 262144 1048576 4194304)
  head -c "$((mib * 1048576))" /dev/urandom >"$srv/big.bin"
  bytes=$(stat -c %s "$srv/big.bin")
  local w c r name
  for w in "${windows[@]}"; do
    for c in "${chunks[@]}"; do
      name="w$w-c$c"
      # The host closes a connection when more than tcp_queue_limit bytes
      # wait for it; here the limit is raised above a whole window.
      printf '[host]\ntcp_queue_limit = %d\n' "$((w * c + 67108864))" >"$work/$name.ini"
      start_host "$name" tcp "$c" "$w" --config "$work/$name.ini"
      local proxy_pid=""
      if [ -n "$delay" ]; then
        local pport target=${host_url[$name]##*:}
        pport=$(free_port)
        "$proxy_bin" "$pport" "$target" "$delay" &
        proxy_pid=$!; started "$proxy_pid"
        wait_listen "$pport"
        host_url[$name]="tcp://127.0.0.1:$pport"
      fi
      for ((r = 1; r <= nruns; r++)); do
        sweep_case get "$name"
        sweep_case put "$name"
      done
      [ -z "$proxy_pid" ] || stop "$proxy_pid"
      peak["$fs|host-$name"]=$(host_hwm_kib "$name")
      stop_host "$name"
      echo "[sweep $label] window $w chunk $c: retrieve $(sweep_speed get "$name"), store $(sweep_speed put "$name") MiB/s" >&2
    done
  done
  local dir
  for dir in get put; do
    echo
    echo "#### $([ "$dir" = get ] && echo retrieve || echo store), $label, $mib MiB, MiB/s (median of $nruns)"
    echo
    printf '| window \\ chunk |'; for c in "${chunks[@]}"; do printf ' %s |' "$(hsize "$c")"; done; echo
    printf '|---|'; for c in "${chunks[@]}"; do printf -- '---:|'; done; echo
    for w in "${windows[@]}"; do
      printf '| %s |' "$w"
      for c in "${chunks[@]}"; do printf ' %s |' "$(sweep_speed "$dir" "w$w-c$c")"; done
      echo
    done
  done
  echo
  echo "#### zem-host peak RSS (VmHWM), $label"
  echo
  printf '| window \\ chunk |'; for c in "${chunks[@]}"; do printf ' %s |' "$(hsize "$c")"; done; echo
  printf '|---|'; for c in "${chunks[@]}"; do printf -- '---:|'; done; echo
  for w in "${windows[@]}"; do
    printf '| %s |' "$w"
    for c in "${chunks[@]}"; do printf ' %s |' "$(mib_of "${peak[$fs|host-w$w-c$c]}")"; done
    echo
  done
  rm -f "$srv/big.bin"
}

sweep_setup() {
  fs=tmpfs
  make_fsdir tmpfs
  srv="$fsdir/srv"; dst="$fsdir/dst"; work="$fsdir/work"
  mkdir -p "$srv/up" "$dst" "$work"
  rss_file="$work/rss"
}

# netem where the kernel has it, in a network namespace of our own so that the
# delay never reaches another program's loopback; else the user-space relay.
netem_in_own_namespace() {
  [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v tc >/dev/null || return 1
  unshare --net -- sh -c 'ip link set lo up && tc qdisc add dev lo root netem delay 1ms' >/dev/null 2>&1
}

run_sweep() {
  sweep_setup
  echo "## window x chunk sweep over TCP (zem-host and zem from $build)"
  echo
  echo "Load average at the start $(cut -d' ' -f1-3 /proc/loadavg)."
  sweep_grid "loopback" "$size_mib" "$runs"
  if netem_in_own_namespace; then
    drop_fsdir
    echo
    echo "(slow link: netem delay ${delay_ms} ms on the loopback of a private network namespace)"
    unshare --net -- bash "$script" --sweep-netem-inner --no-install --delay-ms "$delay_ms" \
      --delay-mib "$delay_mib" "$build"
  else
    [ -x "$proxy_bin" ] || fail "missing $proxy_bin (bench/ of the optimised build)"
    echo
    echo "(slow link: this kernel has no netem; bench/delay_proxy holds every byte ${delay_ms} ms each way)"
    sweep_grid "${delay_ms} ms each way" "$delay_mib" 1 "$delay_ms"
    drop_fsdir
  fi
}

run_sweep_netem_inner() {
  ip link set lo up
  tc qdisc add dev lo root netem delay "${delay_ms}ms"
  trap 'tc qdisc del dev lo root 2>/dev/null || true; cleanup' EXIT
  sweep_setup
  sweep_grid "netem ${delay_ms} ms each way" "$delay_mib" 1
  drop_fsdir
}

# ---------------------------------------------------------------- profile

run_profile() {
  install_missing linux-perf
  out=${out:-$build/bench-profile}
  mkdir -p "$out"
  sweep_setup
  head -c "$((size_mib * 1048576))" /dev/urandom >"$srv/big.bin"
  start_host tcp-big tcp "$chunk" 20
  perf record -F 999 --call-graph dwarf,16384 -o "$out/zem-host.perf.data" -p "${host_pid[tcp-big]}" >"$work/perf.log" 2>&1 &
  local perf_pid=$!; started "$perf_pid"
  sleep 1
  perf record -F 999 --call-graph dwarf,16384 -o "$out/zem.perf.data" -- "$zem_bin" --url "${host_url[tcp-big]}" --buffer-size "$chunk" \
    --quiet --timeout 600 get big.bin "$dst/get.bin" >>"$work/perf.log" 2>&1
  kill -INT "$perf_pid"; finish "$perf_pid" || true
  same_file "$srv/big.bin" "$dst/get.bin" "profiled retrieve"
  stop_host tcp-big
  # Two views of each: where the samples fall (self), and which of our own
  # functions they fall under (children, without library and kernel plumbing).
  local p
  for p in zem-host zem; do
    perf report -i "$out/$p.perf.data" --no-children --stdio --percent-limit 1 2>/dev/null >"$out/$p.report.txt" || true
    echo "== $p, $size_mib MiB retrieve over TCP, chunk $(hsize "$chunk"): perf report --no-children (full: $out/$p.report.txt)"
    grep -E '^ +[0-9.]+%' "$out/$p.report.txt" | sed 's/ \{2,\}/  /g' | head -15
    echo "== $p: our functions, with what they call (perf report --children --no-inline)"
    perf report -i "$out/$p.perf.data" --children --sort symbol -g none --stdio --no-inline --percent-limit 2 2>/dev/null |
      grep -E '^ +[0-9]' | grep -E 'zem|CDisk|CFile|handle_|slot_|xdr|fread|fwrite|_IO_' |
      grep -vE 'std::|asio::|__invoke' | sed 's/ *- *- *$//; s/ \{2,\}/  /g' | cut -c1-150 | head -25
  done
  drop_fsdir
}

# ---------------------------------------------------------------- main

scratch=$(mktemp -d "$(scratch_root)/bench-scratch.XXXXXX")
case "$mode" in
  sweep-netem-inner) run_sweep_netem_inner; exit 0 ;;
  sweep) install_missing time iproute2; run_sweep; exit 0 ;;
  profile) install_missing time iproute2; run_profile; exit 0 ;;
esac

install_missing socat rsync nginx curl nats-server time iproute2
[ -x "$pubsub_bin" ] || fail "missing $pubsub_bin: the bench/ targets of the optimised build (libnats-dev)"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "zem-host and zem from $build; $(nproc) cores; load $load_start" >&2
IFS=, read -r -a fss <<<"$fs_list"
for f in "${fss[@]}"; do
  measure_fs "$f"
  print_fs_table "$f" >"$scratch/table-$f.md"
done
conc_us=0
if has_row concurrent && ((concurrent > 0)); then measure_concurrent; fi

echo "## zem against its peers: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
echo
echo "Load average (1, 5, 15 min) at the start $load_start, at the end $(cut -d' ' -f1-3 /proc/loadavg)."
for f in "${fss[@]}"; do cat "$scratch/table-$f.md"; done
if ((conc_us > 0)); then print_concurrent; fi
