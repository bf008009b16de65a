#!/usr/bin/env bash
# velkaro side by side with the proxies an administrator would otherwise run,
# all from Debian, on loopback behind one nginx origin.
#
#   bench/compare.sh [--quick] [--runs N] [--secs S] [--warm S] [-b SND:RCV]
#                    [--cells "1k:1 1k:50 ..."] [--sweep-buffers "0:0 8191:8191 ..."]
#                    [--no-hit] [--base DIR] [--base-args "ARGS"] [--base-label L]
#                    [--port-base P] [--keep]
#
# Starts nginx (1 KiB, 64 KiB and 1 MiB files with Cache-Control:
# max-age=3600), Privoxy and Squid from Debian's own configuration files with
# only what bench/peers.md lists changed, and velkaro twice from the bundled
# configuration: cache off (pass-through) and cache on (hits, once the
# start-up pause is over).  Checks every proxy relays each file intact and
# that velkaro's hits say HIT, counts velkaro's system calls per request
# (strace -c -f over a fixed number of requests on one connection), then runs
# the matrix with wrk (keep-alive, absolute-URI requests): a warm-up, then
# --runs measured runs of --secs seconds per cell and proxy, interleaved (in
# an order that turns each run) so that the machine's noise falls on all of
# them alike; the median is kept.
# Prints one table with velkaro's ratios to Privoxy and Squid, the proxies'
# CPU, threads and RSS, wrk's errors at 400 connections and velkaro's RSS
# after the run.  Everything it starts is stopped by its pid.
#
# --quick: one measured run of 3 s per cell after a 1 s warm-up.
# --sweep-buffers: also runs velkaro's pass-through with each -b setting
#   given on the 1 KiB, 64 KiB and 1 MiB cells at 50 connections.
# --no-hit: skips the cache-hit columns (no wait for the start-up pause).
# --base DIR: also runs the velkaro binary DIR/velkaro (with its plug-ins in
#   DIR/modules/) the same two ways, as "before" columns of the same run.
# --base-args "ARGS": extra options for the --base velkaro (with the build
#   itself as DIR, this compares a setting: --base build --base-args "-C 2");
#   --base-label names its columns instead of "before".
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

RUNS=3 SECS=10 WARM=3 VBUF=0:0 PORT_BASE=21000 KEEP=0 HIT=1 SWEEP="" BASE="" BASE_ARGS="" BLABEL=before
CELLS="1k:1 1k:50 1k:400 64k:50 64k:400 1m:50"
STRACE_REQUESTS=2000
# velkaro caches nothing for this long after it starts.
CACHE_PAUSE=180

while [ $# -gt 0 ]; do
  case "$1" in
    --quick) RUNS=1 SECS=3 WARM=1; STRACE_REQUESTS=500 ;;
    --runs) RUNS=$2; shift ;;
    --secs) SECS=$2; shift ;;
    --warm) WARM=$2; shift ;;
    -b) VBUF=$2; shift ;;
    --cells) CELLS=$2; shift ;;
    --sweep-buffers) SWEEP=$2; shift ;;
    --no-hit) HIT=0 ;;
    --base) BASE=$(cd "$2" && pwd); shift ;;
    --base-args) BASE_ARGS=$2; shift ;;
    --base-label) BLABEL=$2; shift ;;
    --port-base) PORT_BASE=$2; shift ;;
    --keep) KEEP=1 ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -n "$BASE" ] && [ ! -x "$BASE/velkaro" ]; then
  echo "--base: no velkaro binary in $BASE" >&2; exit 2
fi
if [ "$PORT_BASE" -lt 1024 ] || [ $((PORT_BASE + 19)) -ge 32768 ]; then
  echo "--port-base must leave twenty ports between 1024 and 32767" >&2; exit 2
fi
if [ "$(echo $SWEEP | wc -w)" -gt 10 ]; then
  echo "--sweep-buffers takes at most ten settings" >&2; exit 2
fi

# ------------------------------------------------------------------ set-up
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
need=()
for p in nginx wrk privoxy squid strace curl procps perl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKARO_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target velkaro belvix >/dev/null

OPORT=$PORT_BASE           # nginx
PPORT=$((PORT_BASE + 1))   # Privoxy
SPORT=$((PORT_BASE + 2))   # Squid
VPORT=$((PORT_BASE + 3))   # velkaro, cache off
HPORT=$((PORT_BASE + 4))   # velkaro, cache on
OLD_VPORT=$((PORT_BASE + 6))  # --base velkaro, cache off
OLD_HPORT=$((PORT_BASE + 7))  # --base velkaro, cache on
BPORT=$((PORT_BASE + 10))     # the buffer sweep's velkaros, one port each
for port in $OPORT $PPORT $SPORT $VPORT $HPORT $OLD_VPORT $OLD_HPORT \
            $(seq "$BPORT" $((BPORT + 9))); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is taken on 127.0.0.1; choose another --port-base" >&2; exit 1
  fi
done

D=$(mktemp -d /tmp/velkaro-bench.XXXXXX)
# nginx's workers and Squid drop to their own users and must reach the files.
chmod 755 "$D"
PIDS=()

alive() {
  [ -r "/proc/$1/stat" ] || return 1
  local state
  state=$(awk '{sub(/^.*\) /, ""); print $1}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# TERM, up to 15 s to go, then KILL.
stop_pid() {
  local p=$1 i
  kill -TERM "$p" 2>/dev/null || return 0
  for i in $(seq 150); do alive "$p" || return 0; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
}

SQUID_NAME=""
cleanup() {
  local status=$? p
  for p in "${PIDS[@]}"; do stop_pid "$p"; done
  wait 2>/dev/null || true
  # Segments a stopped Squid may leave behind; the name is this run's own.
  [ -n "$SQUID_NAME" ] && rm -f /dev/shm/"$SQUID_NAME"-* 2>/dev/null
  # A failed run keeps its logs for a look.
  if [ "$KEEP" = 1 ] || [ "$status" -ne 0 ]; then echo "files kept in $D" >&2; else rm -rf "$D"; fi
}
trap cleanup EXIT

wait_port() {  # port; true once it accepts, within 15 s
  local i
  for i in $(seq 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

wait_pidfile() {  # file; prints the pid once the file holds one, within 15 s
  local i p
  for i in $(seq 150); do
    p=$(cat "$1" 2>/dev/null | tr -dc 0-9) || true
    if [ -n "$p" ] && alive "$p"; then echo "$p"; return 0; fi
    sleep 0.1
  done
  return 1
}

# The origin's files.
mkdir -p "$D/www"
head -c 1024 /dev/urandom > "$D/www/1k"
head -c 65536 /dev/urandom > "$D/www/64k"
head -c 1048576 /dev/urandom > "$D/www/1m"
chmod 755 "$D/www"; chmod 644 "$D/www"/*
path_of() { echo "/${1}"; }

# nginx: a private configuration; access log off so the origin costs little.
mkdir -p "$D/nginx"
cat > "$D/nginx/nginx.conf" <<EOF
worker_processes 4;
daemon off;
pid $D/nginx/nginx.pid;
error_log $D/nginx/error.log;
events { worker_connections 8192; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000000;
    default_type application/octet-stream;
    client_body_temp_path $D/nginx/body;
    proxy_temp_path $D/nginx/proxy;
    fastcgi_temp_path $D/nginx/fastcgi;
    uwsgi_temp_path $D/nginx/uwsgi;
    scgi_temp_path $D/nginx/scgi;
    server {
        listen 127.0.0.1:$OPORT;
        root $D/www;
        location / { add_header Cache-Control "max-age=3600"; }
    }
}
EOF
nginx -c "$D/nginx/nginx.conf" -p "$D/nginx" >/dev/null 2>"$D/nginx/stderr" &
NGINX=$!; PIDS+=("$NGINX")

# Privoxy: Debian's configuration, listening address and log directory changed.
mkdir -p "$D/privoxy"
sed -e "s#^listen-address  127.0.0.1:8118#listen-address  127.0.0.1:$PPORT#" \
    -e '/^listen-address  \[::1\]:8118/d' \
    -e "s#^logdir /var/log/privoxy#logdir $D/privoxy#" /etc/privoxy/config > "$D/privoxy/config"
PRIVOXY_USER=()
if [ "$(id -u)" -eq 0 ] && id privoxy >/dev/null 2>&1; then
  chown privoxy "$D/privoxy"; PRIVOXY_USER=(--user privoxy)
fi
privoxy --pidfile "$D/privoxy/privoxy.pid" "${PRIVOXY_USER[@]}" "$D/privoxy/config" \
    >/dev/null 2>"$D/privoxy/stderr"
PRIVOXY=$(wait_pidfile "$D/privoxy/privoxy.pid") || { echo "Privoxy did not start" >&2; exit 1; }
PIDS+=("$PRIVOXY")

# Squid: Debian's configuration; port, memory size, a cache directory, and
# its own files in the temp dir.
mkdir -p "$D/squid/cache"
[ "$(id -u)" -eq 0 ] && id proxy >/dev/null 2>&1 && chown -R proxy:proxy "$D/squid"
sed -e "s#^http_port 3128#http_port 127.0.0.1:$SPORT#" \
    -e "s#^coredump_dir /var/spool/squid#coredump_dir $D/squid#" /etc/squid/squid.conf \
    > "$D/squid/squid.conf"
cat >> "$D/squid/squid.conf" <<EOF
cache_mem 64 MB
cache_dir ufs $D/squid/cache 1024 16 256
pid_filename $D/squid/squid.pid
access_log daemon:$D/squid/access.log squid
cache_log $D/squid/cache.log
shutdown_lifetime 1 seconds
EOF
# Squid names its shared memory segments after the service name: a name of
# its own keeps them apart from any other Squid on the machine.
SQUID_NAME=vkbench$$
squid -n "$SQUID_NAME" --foreground -z -f "$D/squid/squid.conf" >"$D/squid/init.out" 2>&1 || {
  echo "squid -z failed:" >&2; cat "$D/squid/init.out" >&2; exit 1; }
squid -n "$SQUID_NAME" --foreground -YC -f "$D/squid/squid.conf" >/dev/null 2>"$D/squid/stderr" &
SQUID=$!; PIDS+=("$SQUID")

# velkaro from the bundled configuration: its own -L port instead of the
# configured listener, the store in the temp dir, and every log on.
start_velkaro() {  # name port cache(true|false) buffers [binary-dir [extra options]]; prints the pid
  local name=$1 port=$2 cache=$3 buf=$4 dir=$D/$1 bin=${5:-$ROOT/build} extra=()
  [ -n "${6:-}" ] && read -r -a extra <<<"$6"
  mkdir -p "$dir/store"
  perl -0pe 's#\s*<listen>.*?</listen>##s;
             s#(<cache>\s*<enabled>)true#${1}'"$cache"'#s;
             s#<directory>/var/cache/velkaro</directory>#<directory>'"$dir"'/store</directory>#' \
      conf/velkaro.xml > "$dir/velkaro.xml"
  "$bin/velkaro" -b "$buf" "${extra[@]}" -c "$dir/velkaro.xml" -s conf/section.xml -m "$bin/modules/" \
      -r "$dir/performance.log" -l "$dir/general.log" -a "$dir/access.log" \
      -e "$dir/extended.log" -p "$dir/velkaro.pid" -L "127.0.0.1:$port" \
      >"$dir/stdout" 2>&1
  wait_pidfile "$dir/velkaro.pid"
}
VPASS=$(start_velkaro vpass $VPORT false "$VBUF") || { echo "velkaro did not start" >&2; exit 1; }
PIDS+=("$VPASS")
if [ "$HIT" = 1 ]; then
  VHIT=$(start_velkaro vhit $HPORT true "$VBUF") || { echo "velkaro did not start" >&2; exit 1; }
  PIDS+=("$VHIT")
  HIT_STARTED=$(date +%s)
fi
if [ -n "$BASE" ]; then
  OLD_VPASS=$(start_velkaro old-vpass $OLD_VPORT false "$VBUF" "$BASE" "$BASE_ARGS") || {
    echo "the --base velkaro did not start" >&2; exit 1; }
  PIDS+=("$OLD_VPASS")
  if [ "$HIT" = 1 ]; then
    OLD_VHIT=$(start_velkaro old-vhit $OLD_HPORT true "$VBUF" "$BASE" "$BASE_ARGS") || {
      echo "the --base velkaro did not start" >&2; exit 1; }
    PIDS+=("$OLD_VHIT")
  fi
fi

for port in $OPORT $PPORT $SPORT $VPORT; do
  wait_port "$port" || { echo "nothing listens on $port" >&2; exit 1; }
done
[ "$HIT" = 1 ] && { wait_port "$HPORT" || { echo "velkaro (cache) does not listen" >&2; exit 1; }; }
if [ -n "$BASE" ]; then
  for port in $OLD_VPORT $([ "$HIT" = 1 ] && echo $OLD_HPORT); do
    wait_port "$port" || { echo "the --base velkaro does not listen on $port" >&2; exit 1; }
  done
fi

# ------------------------------------------------------------------ checks
fetch() {  # proxy-port (0: direct) path headers-file body-file
  local via=()
  [ "$1" != 0 ] && via=(-x "http://127.0.0.1:$1")
  curl -s --max-time 20 "${via[@]}" -D "$3" -o "$4" "http://127.0.0.1:$OPORT$2"
}
check_relay() {  # label port
  local f
  for f in 1k 64k 1m; do
    if ! fetch "$2" "/$f" "$D/check.h" "$D/check.b" || ! cmp -s "$D/check.b" "$D/www/$f"; then
      echo "$1 did not relay /$f intact" >&2; exit 1
    fi
  done
  echo "relays intact: $1"
}
check_relay "nginx direct" 0
check_relay Privoxy $PPORT
check_relay Squid $SPORT
check_relay "velkaro pass" $VPORT
[ "$HIT" = 1 ] && check_relay "velkaro cache" $HPORT
if [ -n "$BASE" ]; then
  check_relay "velkaro pass (--base)" $OLD_VPORT
  [ "$HIT" = 1 ] && check_relay "velkaro cache (--base)" $OLD_HPORT
fi

# ------------------------------------------------------- system call counts
# strace -c -f over a fixed number of requests on one connection; the calls
# velkaro's own threads make while idle over the same time are counted
# apart and taken off.
strace_count() {  # label port pid
  local label=$1 port=$2 pid=$3 cfg=$D/curl-$1.cfg i out=$D/strace-$1
  : > "$cfg"
  for i in $(seq "$STRACE_REQUESTS"); do
    printf 'url = "http://127.0.0.1:%s/1k"\noutput = "/dev/null"\n' "$OPORT" >> "$cfg"
  done
  curl -s --max-time 60 -x "http://127.0.0.1:$port" -K "$cfg" || true  # warm
  local t0 t1 idle_ms
  strace -c -f -p "$pid" -o "$out.busy" 2>/dev/null &
  local sp=$!
  for i in $(seq 100); do
    grep -q "^TracerPid:[[:space:]]*[1-9]" "/proc/$pid/status" 2>/dev/null && break; sleep 0.05
  done
  sleep 0.5  # every thread attached
  t0=$(date +%s%N)
  curl -s --max-time 120 -x "http://127.0.0.1:$port" -K "$cfg" || true
  t1=$(date +%s%N)
  kill -INT "$sp"; wait "$sp" 2>/dev/null || true
  idle_ms=$(( (t1 - t0) / 1000000 ))
  strace -c -f -p "$pid" -o "$out.idle" 2>/dev/null &
  sp=$!
  for i in $(seq 100); do
    grep -q "^TracerPid:[[:space:]]*[1-9]" "/proc/$pid/status" 2>/dev/null && break; sleep 0.05
  done
  sleep 0.5
  sleep "$(awk -v ms="$idle_ms" 'BEGIN{printf "%.3f", ms / 1000}')"
  kill -INT "$sp"; wait "$sp" 2>/dev/null || true
  awk -v n="$STRACE_REQUESTS" -v label="$label" -v idle_file="$out.idle" '
    function calls_of(line,   f, k) { k = split(line, f); return f[4] }
    BEGIN {
      while ((getline line < idle_file) > 0) {
        k = split(line, f)
        if (f[k] == "total") idle_total = f[4]
        else if (f[1] ~ /^[0-9.]+$/ && k >= 5) idle[f[k]] = f[4]
      }
    }
    $NF == "total" { total = $4; next }
    $1 ~ /^[0-9.]+$/ && NF >= 5 { calls[$NF] = $4 }
    END {
      printf "%s: %.1f system calls per request (%d requests, %d calls by idle threads taken off):", \
             label, (total - idle_total) / n, n, idle_total
      for (s in calls) {
        per = (calls[s] - idle[s]) / n
        if (per >= 0.05) printf " %s %.2f", s, per
      }
      printf "\n"
    }' "$out.busy"
}
SYSCALLS=()
SYSCALLS+=("$(strace_count "velkaro pass, 1 KiB" $VPORT "$VPASS")")
[ -n "$BASE" ] && SYSCALLS+=("$(strace_count "$BLABEL: velkaro pass, 1 KiB" $OLD_VPORT "$OLD_VPASS")")

# ------------------------------------------------------------- measurement
median() { sort -g | awk '{v[NR]=$1} END{if (NR==0) print 0; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

tree_pids() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    {parent[$1] = $2}
    END {keep[root] = 1
         do { changed = 0
              for (p in parent) if (!(p in keep) && (parent[p] in keep)) {keep[p] = 1; changed = 1}
         } while (changed)
         for (p in keep) print p}'
}
# CPU ticks, threads and RSS (KiB) of a process and its descendants.
tree_stats() {
  local p ticks=0 thr=0 rss=0 t s r
  for p in $(tree_pids "$1"); do
    t=$(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$p/stat" 2>/dev/null) || continue
    s=$(awk '/^Threads:/{print $2}' "/proc/$p/status" 2>/dev/null) || continue
    r=$(awk '/^VmRSS:/{print $2}' "/proc/$p/status" 2>/dev/null) || continue
    ticks=$((ticks + ${t:-0})); thr=$((thr + ${s:-0})); rss=$((rss + ${r:-0}))
  done
  echo "$ticks $thr $rss"
}
# Samples threads and RSS once a second for n seconds; writes the maxima.
sampler() {  # pid n out
  local i mt=0 mr=0 st
  for i in $(seq "$2"); do
    sleep 1
    st=$(tree_stats "$1")
    set -- "$1" "$2" "$3" $st
    [ "$5" -gt "$mt" ] && mt=$5
    [ "$6" -gt "$mr" ] && mr=$6
  done
  echo "$mt $mr" > "$3"
}

TICK=$(getconf CLK_TCK)
RESULTS=$D/results.tsv
: > "$RESULTS"

# One wrk run; appends "target cell rps errors non2xx cores threads rss_kib".
run_one() {  # target port pid size conns secs record(0|1)
  local target=$1 port=$2 pid=$3 size=$4 conns=$5 secs=$6 record=$7
  local threads=4 out=$D/wrk.out
  [ "$conns" -lt 4 ] && threads=$conns
  local before after samp=""
  before=$(tree_stats "$pid")
  if [ "$record" = 1 ] && [ "$secs" -ge 2 ]; then
    sampler "$pid" $((secs - 1)) "$D/sample.out" & samp=$!
  fi
  ORIGIN="127.0.0.1:$OPORT" TARGET_PATH="/$size" timeout $((secs + 60)) \
      wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 10s -s bench/proxy.lua \
      "http://127.0.0.1:$port/" > "$out" 2>&1 || true
  after=$(tree_stats "$pid")
  [ -n "$samp" ] && wait "$samp" 2>/dev/null
  [ "$record" = 1 ] || return 0
  local rps errs non2xx
  rps=$(awk '/^Requests\/sec:/{print $2}' "$out"); rps=${rps:-0}
  errs=$(awk '/Socket errors:/{gsub(/,/, ""); print $4 + $6 + $8 + $10}' "$out"); errs=${errs:-0}
  non2xx=$(awk '/Non-2xx or 3xx responses:/{print $NF}' "$out"); non2xx=${non2xx:-0}
  local mt=0 mr=0
  [ -n "$samp" ] && read -r mt mr < "$D/sample.out"
  set -- $before $after
  local cores
  cores=$(awk -v a="$1" -v b="$4" -v hz="$TICK" -v s="$secs" 'BEGIN{printf "%.2f", (b - a) / hz / s}')
  printf '%s\t%s:%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$target" "$size" "$conns" "$rps" "$errs" \
      "$non2xx" "$cores" "$mt" "$mr" >> "$RESULTS"
}

declare -A PORT_OF PID_OF
PORT_OF[direct]=$OPORT; PID_OF[direct]=$NGINX
PORT_OF[privoxy]=$PPORT; PID_OF[privoxy]=$PRIVOXY
PORT_OF[squid]=$SPORT; PID_OF[squid]=$SQUID
PORT_OF[vpass]=$VPORT; PID_OF[vpass]=$VPASS
TARGETS="direct vpass privoxy"
if [ "$HIT" = 1 ]; then
  PORT_OF[vhit]=$HPORT; PID_OF[vhit]=$VHIT
  TARGETS="$TARGETS vhit squid"
fi
if [ -n "$BASE" ]; then
  PORT_OF[bpass]=$OLD_VPORT; PID_OF[bpass]=$OLD_VPASS
  TARGETS="$TARGETS bpass"
  if [ "$HIT" = 1 ]; then
    PORT_OF[bhit]=$OLD_HPORT; PID_OF[bhit]=$OLD_VHIT
    TARGETS="$TARGETS bhit"
  fi
fi

# The buffer sweep runs while the cache instance waits out its pause.
SWEEP_LINES=()
if [ -n "$SWEEP" ]; then
  sweep_port=$BPORT
  for buf in $SWEEP; do
    SB=$(start_velkaro "sweep-${buf/:/-}" $sweep_port false "$buf") || {
      echo "velkaro -b $buf did not start" >&2; exit 1; }
    PIDS+=("$SB")
    wait_port $sweep_port || { echo "velkaro -b $buf does not listen" >&2; exit 1; }
    line="| -b $buf |"
    for cell in 1k:50 64k:50 1m:50; do
      size=${cell%%:*}; conns=${cell##*:}
      run_one sweep $sweep_port "$SB" "$size" "$conns" "$WARM" 0
      for r in $(seq "$RUNS"); do
        run_one "sweep-$buf" $sweep_port "$SB" "$size" "$conns" "$SECS" 1
      done
      m=$(awk -F'\t' -v t="sweep-$buf" -v c="$cell" '$1==t && $2==c {print $3}' "$RESULTS" | median)
      line="$line $(awk -v v="$m" 'BEGIN{printf "%.1fk", v / 1000}') |"
    done
    SWEEP_LINES+=("$line")
    stop_pid "$SB"
    sweep_port=$((sweep_port + 1))
  done
fi

# Hits are hits only after the pause: ask twice until the second answer
# comes from the cache, within the pause and a minute more.
wait_hits() {  # label port
  local i
  for i in $(seq $(( (CACHE_PAUSE + 60) / 2 ))); do
    fetch "$2" /1k "$D/h1" "$D/b1" || true
    fetch "$2" /1k "$D/h2" "$D/b2" || true
    grep -qi '^X-Cache:.*HIT' "$D/h2" && return 0
    [ $(( $(date +%s) - HIT_STARTED )) -gt $((CACHE_PAUSE + 60)) ] && break
    sleep 2
  done
  echo "$1: the second answer never said HIT" >&2; exit 1
}
check_hits() {  # label port
  local f
  for f in 1k 64k 1m; do
    fetch "$2" "/$f" "$D/h1" "$D/b1"; fetch "$2" "/$f" "$D/h2" "$D/b2"
    grep -qi '^X-Cache:.*HIT' "$D/h2" || { echo "$1: the hit on /$f does not say HIT" >&2; exit 1; }
    cmp -s "$D/b2" "$D/www/$f" || { echo "$1: the hit on /$f is not the file" >&2; exit 1; }
  done
  echo "hits say HIT: $1"
}
if [ "$HIT" = 1 ]; then
  left=$((HIT_STARTED + CACHE_PAUSE - $(date +%s)))
  [ "$left" -gt 0 ] && echo "waiting up to ${left}s for velkaro's start-up cache pause"
  wait_hits velkaro $HPORT
  check_hits velkaro $HPORT
  if [ -n "$BASE" ]; then
    wait_hits "velkaro (--base)" $OLD_HPORT
    check_hits "velkaro (--base)" $OLD_HPORT
  fi
  for f in 1k 64k 1m; do
    fetch $SPORT "/$f" "$D/h1" "$D/b1"; fetch $SPORT "/$f" "$D/h2" "$D/b2"
    grep -qi '^X-Cache:.*HIT' "$D/h2" || echo "note: Squid's second answer for /$f is no hit"
  done
  SYSCALLS+=("$(strace_count "velkaro hit, 1 KiB" $HPORT "$VHIT")")
  [ -n "$BASE" ] && SYSCALLS+=("$(strace_count "$BLABEL: velkaro hit, 1 KiB" $OLD_HPORT "$OLD_VHIT")")
fi

echo "measuring: cells $CELLS; $RUNS run(s) of ${SECS}s after ${WARM}s of warm-up"
for cell in $CELLS; do
  size=${cell%%:*}; conns=${cell##*:}
  for t in $TARGETS; do run_one "$t" "${PORT_OF[$t]}" "${PID_OF[$t]}" "$size" "$conns" "$WARM" 0; done
  # Each run starts one target further along, so no target always follows
  # the same neighbour.
  read -r -a order <<< "$TARGETS"
  for r in $(seq "$RUNS"); do
    for i in $(seq 0 $(( ${#order[@]} - 1 ))); do
      t=${order[$(( (i + r - 1) % ${#order[@]} ))]}
      run_one "$t" "${PORT_OF[$t]}" "${PID_OF[$t]}" "$size" "$conns" "$SECS" 1
    done
  done
  echo "  done: $cell"
done

# ------------------------------------------------------------------ report
col() {  # target cell column -> median
  awk -F'\t' -v t="$1" -v c="$2" -v k="$3" '$1==t && $2==c {print $k}' "$RESULTS" | median
}
sumcol() {
  awk -F'\t' -v t="$1" -v c="$2" -v k="$3" '$1==t && $2==c {s += $k} END{print s + 0}' "$RESULTS"
}
krps() { awk -v v="$1" 'BEGIN{ if (v >= 1000) printf "%.1fk", v / 1000; else printf "%.0f", v }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2fx", a / b; else printf "-" }'; }
label() { case $1 in 1k) echo "1 KiB";; 64k) echo "64 KiB";; 1m) echo "1 MiB";; esac; }

echo
echo "## Requests per second ($(nproc) cores; median of $RUNS run(s) of ${SECS}s; velkaro -b $VBUF)"
echo
if [ "$HIT" = 1 ]; then
  echo "| cell | nginx direct | velkaro pass | Privoxy | pass/Privoxy | velkaro hit | Squid hit | hit/Squid | hit/pass |"
  echo "|---|---|---|---|---|---|---|---|---|"
else
  echo "| cell | nginx direct | velkaro pass | Privoxy | pass/Privoxy |"
  echo "|---|---|---|---|---|"
fi
for cell in $CELLS; do
  size=${cell%%:*}; conns=${cell##*:}
  d=$(col direct "$cell" 3); v=$(col vpass "$cell" 3); p=$(col privoxy "$cell" 3)
  line="| $(label "$size"), $conns conn$([ "$conns" = 1 ] || echo s) | $(krps "$d") | $(krps "$v") | $(krps "$p") | $(ratio "$v" "$p") |"
  if [ "$HIT" = 1 ]; then
    h=$(col vhit "$cell" 3); s=$(col squid "$cell" 3)
    line="$line $(krps "$h") | $(krps "$s") | $(ratio "$h" "$s") | $(ratio "$h" "$v") |"
  fi
  echo "$line"
done

if [ -n "$BASE" ]; then
  echo
  if [ "$BLABEL" = before ]; then echo "## Before and after (the --base binary in the same run)"
  else echo "## velkaro $BLABEL beside velkaro as above (the --base binary${BASE_ARGS:+ with $BASE_ARGS}, same run)"; fi
  echo
  if [ "$HIT" = 1 ]; then
    echo "| cell | pass $BLABEL | pass | pass/$BLABEL | $BLABEL/Privoxy | hit $BLABEL | hit | hit/$BLABEL | $BLABEL/Squid | $BLABEL hit/pass |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
  else
    echo "| cell | pass $BLABEL | pass | pass/$BLABEL | $BLABEL/Privoxy |"
    echo "|---|---|---|---|---|"
  fi
  for cell in $CELLS; do
    size=${cell%%:*}; conns=${cell##*:}
    v=$(col vpass "$cell" 3); p=$(col privoxy "$cell" 3); bv=$(col bpass "$cell" 3)
    line="| $(label "$size"), $conns conn$([ "$conns" = 1 ] || echo s) | $(krps "$bv") | $(krps "$v") | $(ratio "$v" "$bv") | $(ratio "$bv" "$p") |"
    if [ "$HIT" = 1 ]; then
      h=$(col vhit "$cell" 3); s=$(col squid "$cell" 3); bh=$(col bhit "$cell" 3)
      line="$line $(krps "$bh") | $(krps "$h") | $(ratio "$h" "$bh") | $(ratio "$bh" "$s") | $(ratio "$bh" "$bv") |"
    fi
    echo "$line"
  done
fi

echo
echo "## CPU (cores busy), threads and RSS (MiB) under load (medians)"
echo
echo "| cell | proxy | cores | threads | RSS | µs CPU/request |"
echo "|---|---|---|---|---|---|"
for cell in $CELLS; do
  size=${cell%%:*}; conns=${cell##*:}
  for t in $TARGETS; do
    [ "$t" = direct ] && continue
    c=$(col "$t" "$cell" 6); th=$(col "$t" "$cell" 7); rs=$(col "$t" "$cell" 8); rq=$(col "$t" "$cell" 3)
    name=$t
    case $t in vpass) name="velkaro pass";; vhit) name="velkaro hit";; privoxy) name=Privoxy;; squid) name=Squid;;
               bpass) name="velkaro pass ($BLABEL)";; bhit) name="velkaro hit ($BLABEL)";; esac
    echo "| $(label "$size"), $conns | $name | $c | $th | $(awk -v k="$rs" 'BEGIN{printf "%.0f", k / 1024}') | $(awk -v c="$c" -v r="$rq" 'BEGIN{ if (r > 0) printf "%.0f", c * 1e6 / r; else print "-"}') |"
  done
done

echo
echo "## Errors at 400 connections (wrk socket errors + non-2xx, all measured runs)"
echo
for t in $TARGETS; do
  [ "$t" = direct ] && continue
  tot=0
  for cell in $CELLS; do
    [ "${cell##*:}" = 400 ] || continue
    tot=$((tot + $(sumcol "$t" "$cell" 4) + $(sumcol "$t" "$cell" 5)))
  done
  echo "- $t: $tot"
done

echo
echo "## velkaro after the run"
echo
for t in vpass vhit bpass bhit; do
  [ -n "${PID_OF[$t]:-}" ] || continue
  set -- $(tree_stats "${PID_OF[$t]}")
  echo "- $t: RSS $(awk -v k="$3" 'BEGIN{printf "%.1f", k / 1024}') MiB, $2 threads"
done

echo
echo "## System calls (strace -c -f, one keep-alive connection)"
echo
for s in "${SYSCALLS[@]}"; do echo "- $s"; done

if [ ${#SWEEP_LINES[@]} -gt 0 ]; then
  echo
  echo "## velkaro pass-through by socket-buffer setting (requests/s, 50 connections)"
  echo
  echo "| setting | 1 KiB | 64 KiB | 1 MiB |"
  echo "|---|---|---|---|"
  for l in "${SWEEP_LINES[@]}"; do echo "$l"; done
fi
