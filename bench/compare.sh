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
# max-age=3600) from bench/peers/nginx.conf.in; Privoxy twice: at its best
# from bench/peers/privoxy-sharing.conf.in (connections to the origin shared
# and kept) and from Debian's own configuration; Squid from
# bench/peers/squid-hit.conf.in (its default single worker, every object in
# its memory cache); velkaro from the bundled configuration as ./run starts
# it (-b 0:0 -C 2), cache off (pass-through) and cache on (hits, once the
# start-up pause is over), and the same with -C 1.  Every proxy writes one
# access-log line per request.  Checks every proxy relays each file intact
# and that velkaro's hits say HIT, counts velkaro's system calls per request
# (strace -c -f over a fixed number of requests on one connection), then runs
# the matrix with wrk (keep-alive, absolute-URI requests): a warm-up, then
# --runs measured runs of --secs seconds per cell and proxy, interleaved (in
# an order that turns each run) so that the machine's noise falls on all of
# them alike.  Per run it takes the CPU (utime + stime) of the proxy's
# whole process tree over the run, divided by the requests wrk completed,
# and the cores the machine spent on other processes plus its steal time; a
# run with more than 0.5 core of those is repeated, at most twice.
# Prints the medians of the runs, ratios as medians of the per-run ratios,
# the proxies' CPU per request, threads and RSS, wrk's errors at 400
# connections and velkaro's RSS after the run.  Everything it starts is
# stopped by its pid.
#
# --quick: one measured run of 3 s per cell after a 1 s warm-up.
# --sweep-buffers: also runs velkaro's pass-through with each -b setting
#   given on the 1 KiB, 64 KiB and 1 MiB cells at 50 connections.
# --no-hit: skips the cache-hit columns (no wait for the start-up pause).
# --base DIR: also runs the velkaro binary DIR/velkaro (with its plug-ins in
#   DIR/modules/) the same two ways, as "before" columns of the same run.
# --base-args "ARGS": extra options for the --base velkaro (with the build
#   itself as DIR, this compares a setting: --base build --base-args "-C 3");
#   --base-label names its columns instead of "before".
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

RUNS=3 SECS=10 WARM=3 VBUF=0:0 PORT_BASE=21000 KEEP=0 HIT=1 SWEEP="" BASE="" BASE_ARGS="" BLABEL=before
CELLS="1k:1 1k:50 1k:400 64k:50 64k:400 1m:50"
STRACE_REQUESTS=2000
# velkaro caches nothing for this long after it starts.
CACHE_PAUSE=180
# A run with more than this many cores busy in other processes plus steal
# time is repeated, at most REPEAT_MAX times.
NOISE_MAX=0.5
REPEAT_MAX=2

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
    -h|--help) sed -n '2,41p' "$0"; exit 0 ;;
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
for n in "$RUNS" "$SECS" "$WARM"; do
  case $n in ''|*[!0-9]*) echo "--runs, --secs and --warm take whole numbers" >&2; exit 2 ;; esac
done
if [ "$RUNS" -lt 1 ] || [ "$RUNS" -gt 20 ] || [ "$SECS" -lt 1 ] || [ "$SECS" -gt 600 ] || [ "$WARM" -gt 600 ]; then
  echo "--runs takes 1 to 20, --secs 1 to 600, --warm at most 600" >&2; exit 2
fi

# As ./run starts velkaro; the -C 1 columns differ in -C alone.
VK_OPTS="-b $VBUF -C 2"
VK1_OPTS="-b $VBUF -C 1"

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

OPORT=$PORT_BASE              # nginx
PPORT=$((PORT_BASE + 1))      # Privoxy, connections shared
SPORT=$((PORT_BASE + 2))      # Squid
VPORT=$((PORT_BASE + 3))      # velkaro, cache off
HPORT=$((PORT_BASE + 4))      # velkaro, cache on
DPORT=$((PORT_BASE + 5))      # Privoxy, Debian's configuration
OLD_VPORT=$((PORT_BASE + 6))  # --base velkaro, cache off
OLD_HPORT=$((PORT_BASE + 7))  # --base velkaro, cache on
V1PORT=$((PORT_BASE + 8))     # velkaro -C 1, cache off
H1PORT=$((PORT_BASE + 9))     # velkaro -C 1, cache on
BPORT=$((PORT_BASE + 10))     # the buffer sweep's velkaros, one port each
for port in $(seq "$PORT_BASE" $((PORT_BASE + 19))); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is taken on 127.0.0.1; choose another --port-base" >&2; exit 1
  fi
done

D=$(mktemp -d /tmp/velkaro-bench.XXXXXX)
# nginx's workers, Privoxy and Squid drop to their own users and must reach
# their files.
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
trap 'exit 130' INT TERM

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

# A peer's configuration from bench/peers/ with its placeholders filled.
fill_conf() {  # template dir port out
  sed -e "s#@DIR@#$2#g" -e "s#@PORT@#$3#g" -e "s#@WORKERS@#4#g" -e "s#@WWW@#$D/www#g" \
      "bench/peers/$1" > "$4"
  if grep -q '@[A-Z]*@' "$4"; then echo "$1: a placeholder is left unfilled" >&2; exit 1; fi
}

# The origin's files.
mkdir -p "$D/www"
head -c 1024 /dev/urandom > "$D/www/1k"
head -c 65536 /dev/urandom > "$D/www/64k"
head -c 1048576 /dev/urandom > "$D/www/1m"
chmod 755 "$D/www"; chmod 644 "$D/www"/*

# nginx: 4 workers, no access log, keep-alive without a request limit.
mkdir -p "$D/nginx/tmp"
fill_conf nginx.conf.in "$D/nginx" "$OPORT" "$D/nginx/nginx.conf"
nginx -c "$D/nginx/nginx.conf" -p "$D/nginx" >/dev/null 2>"$D/nginx/stderr" &
NGINX=$!; PIDS+=("$NGINX")

# Privoxy as a daemon with --pidfile (and --user privoxy as root), as
# Debian's service starts it.
start_privoxy() {  # dir config; prints the pid
  local user=()
  if [ "$(id -u)" -eq 0 ] && id privoxy >/dev/null 2>&1; then
    chown privoxy "$1"; user=(--user privoxy)
  fi
  privoxy --pidfile "$1/privoxy.pid" "${user[@]}" "$2" >/dev/null 2>"$1/stderr"
  wait_pidfile "$1/privoxy.pid"
}
# At its best: connections to the origin shared and kept.
mkdir -p "$D/privoxy"
fill_conf privoxy-sharing.conf.in "$D/privoxy" "$PPORT" "$D/privoxy/config"
PRIVOXY=$(start_privoxy "$D/privoxy" "$D/privoxy/config") || { echo "Privoxy did not start" >&2; exit 1; }
PIDS+=("$PRIVOXY")
# Debian's configuration with its action and filter files: listening
# address and log directory changed, and one log line per request like
# every other proxy here.
mkdir -p "$D/privoxy-debian"
sed -e "s#^listen-address  127.0.0.1:8118#listen-address  127.0.0.1:$DPORT#" \
    -e '/^listen-address  \[::1\]:8118/d' \
    -e "s#^logdir /var/log/privoxy#logdir $D/privoxy-debian#" /etc/privoxy/config \
    > "$D/privoxy-debian/config"
echo "debug 512" >> "$D/privoxy-debian/config"
PSTOCK=$(start_privoxy "$D/privoxy-debian" "$D/privoxy-debian/config") || {
  echo "Privoxy (Debian's configuration) did not start" >&2; exit 1; }
PIDS+=("$PSTOCK")

# Squid: every object in its memory cache, its default single worker.
mkdir -p "$D/squid/cache"
fill_conf squid-hit.conf.in "$D/squid" "$SPORT" "$D/squid/squid.conf"
[ "$(id -u)" -eq 0 ] && id proxy >/dev/null 2>&1 && chown -R proxy:proxy "$D/squid"
# Squid names its shared memory segments after the service name: a name of
# its own keeps them apart from any other Squid on the machine.
SQUID_NAME=vkbench$$
squid -n "$SQUID_NAME" --foreground -z -f "$D/squid/squid.conf" >"$D/squid/init.out" 2>&1 || {
  echo "squid -z failed:" >&2; cat "$D/squid/init.out" >&2; exit 1; }
squid -n "$SQUID_NAME" --foreground -YC -f "$D/squid/squid.conf" >/dev/null 2>"$D/squid/stderr" &
SQUID=$!; PIDS+=("$SQUID")

# velkaro from the bundled configuration: its own -L port instead of the
# configured listener, the store in the temp dir, and every log on.
start_velkaro() {  # name port cache(true|false) "options" [binary-dir]; prints the pid
  local port=$2 cache=$3 opts=() dir=$D/$1 bin=${5:-$ROOT/build}
  read -r -a opts <<<"$4"
  mkdir -p "$dir/store"
  perl -0pe 's#\s*<listen>.*?</listen>##s;
             s#(<cache>\s*<enabled>)true#${1}'"$cache"'#s;
             s#<directory>/var/cache/velkaro</directory>#<directory>'"$dir"'/store</directory>#' \
      conf/velkaro.xml > "$dir/velkaro.xml"
  "$bin/velkaro" "${opts[@]}" -c "$dir/velkaro.xml" -s conf/section.xml -m "$bin/modules/" \
      -r "$dir/performance.log" -l "$dir/general.log" -a "$dir/access.log" \
      -e "$dir/extended.log" -p "$dir/velkaro.pid" -L "127.0.0.1:$port" \
      >"$dir/stdout" 2>&1
  wait_pidfile "$dir/velkaro.pid"
}
# The cache instances first: their start-up pause runs while the rest starts.
if [ "$HIT" = 1 ]; then
  HIT_STARTED=$(date +%s)
  VHIT=$(start_velkaro vhit $HPORT true "$VK_OPTS") || { echo "velkaro did not start" >&2; exit 1; }
  PIDS+=("$VHIT")
  VHIT1=$(start_velkaro vhit1 $H1PORT true "$VK1_OPTS") || { echo "velkaro -C 1 did not start" >&2; exit 1; }
  PIDS+=("$VHIT1")
  if [ -n "$BASE" ]; then
    OLD_VHIT=$(start_velkaro old-vhit $OLD_HPORT true "$VK_OPTS $BASE_ARGS" "$BASE") || {
      echo "the --base velkaro did not start" >&2; exit 1; }
    PIDS+=("$OLD_VHIT")
  fi
fi
VPASS=$(start_velkaro vpass $VPORT false "$VK_OPTS") || { echo "velkaro did not start" >&2; exit 1; }
PIDS+=("$VPASS")
VPASS1=$(start_velkaro vpass1 $V1PORT false "$VK1_OPTS") || { echo "velkaro -C 1 did not start" >&2; exit 1; }
PIDS+=("$VPASS1")
if [ -n "$BASE" ]; then
  OLD_VPASS=$(start_velkaro old-vpass $OLD_VPORT false "$VK_OPTS $BASE_ARGS" "$BASE") || {
    echo "the --base velkaro did not start" >&2; exit 1; }
  PIDS+=("$OLD_VPASS")
fi

for port in $OPORT $PPORT $DPORT $SPORT $VPORT $V1PORT \
            $([ "$HIT" = 1 ] && echo $HPORT $H1PORT) \
            $([ -n "$BASE" ] && echo $OLD_VPORT) $([ -n "$BASE" ] && [ "$HIT" = 1 ] && echo $OLD_HPORT); do
  wait_port "$port" || { echo "nothing listens on $port" >&2; exit 1; }
done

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
check_relay "Privoxy (sharing)" $PPORT
check_relay "Privoxy (Debian)" $DPORT
check_relay Squid $SPORT
check_relay "velkaro pass" $VPORT
check_relay "velkaro pass -C 1" $V1PORT
if [ "$HIT" = 1 ]; then
  check_relay "velkaro cache" $HPORT
  check_relay "velkaro cache -C 1" $H1PORT
fi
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

# One look at the machine, in clock ticks: "proxy ours busy steal".
#   proxy: utime + stime of the measured proxy's process tree (its threads,
#          Squid's workers and log daemon, nginx's workers);
#   ours:  the same for everything this script started, itself included,
#          and its children that have ended (wrk), through cutime + cstime;
#   busy:  every core's time outside idle and iowait, from /proc/stat
#          (irq and softirq too: without irq time accounting the kernel
#          charges those ticks to the interrupted process as well);
#   steal: the time the hypervisor gave to others.
snap() {  # proxy-pid
  # A process may end between the listing and the read: cat goes on.
  { head -n 1 /proc/stat; cat /proc/[0-9]*/stat 2>/dev/null || true; } |
  awk -v target="$1" -v self="$$" -v roots="${PIDS[*]}" '
    NR == 1 { busy = $2 + $3 + $4 + $7 + $8; steal = $9 + 0; next }
    {
      s = $0; sub(/^.*\) /, "", s); split(s, f, " ")
      parent[$1] = f[2]; ticks[$1] = f[12] + f[13]
      if ($1 == self) ended = f[14] + f[15]
    }
    END {
      if (target in ticks) mine[target] = 1
      ours[self] = 1
      n = split(roots, r, " ")
      for (i = 1; i <= n; i++) if (r[i] in ticks) ours[r[i]] = 1
      do {
        changed = 0
        for (p in parent) {
          if (!(p in mine) && (parent[p] in mine)) { mine[p] = 1; changed = 1 }
          if (!(p in ours) && (parent[p] in ours)) { ours[p] = 1; changed = 1 }
        }
      } while (changed)
      for (p in mine) t += ticks[p]
      for (p in ours) o += ticks[p]
      printf "%.0f %.0f %.0f %.0f\n", t, o + ended, busy, steal
    }'
}

TICK=$(getconf CLK_TCK)
RESULTS=$D/results.tsv
: > "$RESULTS"
# Columns of $RESULTS, one line per measured run:
#   1 target  2 cell  3 round  4 requests/s  5 socket errors  6 non-2xx
#   7 cores busy  8 most threads  9 most RSS (KiB)  10 requests completed
#   11 µs CPU per request  12 cores busy in other processes  13 steal (cores)
#   14 attempts

declare -A PORT_OF PID_OF

# One wrk run of a target; round 0 is a warm-up and records nothing.  A
# measured run taken while other load plus steal passed NOISE_MAX is run
# again, at most REPEAT_MAX times; the last attempt is kept.
run_one() {  # target size conns secs round
  local target=$1 size=$2 conns=$3 secs=$4 round=$5
  local port=${PORT_OF[$target]} pid=${PID_OF[$target]}
  local threads=4 out=$D/wrk.out attempt=0
  [ "$conns" -lt 4 ] && threads=$conns
  while :; do
    attempt=$((attempt + 1))
    local s0 s1 w0 w1 samp=""
    if [ "$round" -gt 0 ] && [ "$secs" -ge 2 ]; then
      sampler "$pid" $((secs - 1)) "$D/sample.out" & samp=$!
    fi
    s0=$(snap "$pid"); w0=$(date +%s%N)
    ORIGIN="127.0.0.1:$OPORT" TARGET_PATH="/$size" timeout $((secs + 60)) \
        wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 10s -s bench/proxy.lua \
        "http://127.0.0.1:$port/" > "$out" 2>&1 || true
    w1=$(date +%s%N); s1=$(snap "$pid")
    [ -n "$samp" ] && wait "$samp" 2>/dev/null
    [ "$round" -gt 0 ] || return 0
    local rps errs non2xx reqs mt=0 mr=0 m
    rps=$(awk '/^Requests\/sec:/{print $2}' "$out"); rps=${rps:-0}
    errs=$(awk '/Socket errors:/{gsub(/,/, ""); print $4 + $6 + $8 + $10}' "$out"); errs=${errs:-0}
    non2xx=$(awk '/Non-2xx or 3xx responses:/{print $NF}' "$out"); non2xx=${non2xx:-0}
    reqs=$(awk '/ requests in /{print $1}' "$out"); reqs=${reqs:-0}
    [ -n "$samp" ] && read -r mt mr < "$D/sample.out"
    # cores, µs CPU per request, other cores, steal cores
    m=$(awk -v a="$s0" -v b="$s1" -v ns="$((w1 - w0))" -v hz="$TICK" -v n="$reqs" 'BEGIN {
          split(a, x, " "); split(b, y, " "); w = ns / 1e9 * hz
          if (w <= 0) w = 1
          other = (y[3] - x[3]) - (y[2] - x[2]); if (other < 0) other = 0
          printf "%.2f %s %.2f %.2f", (y[1] - x[1]) / w,
                 (n > 0 ? sprintf("%.1f", (y[1] - x[1]) / hz * 1e6 / n) : "-"), other / w, (y[4] - x[4]) / w }')
    set -- $m
    if awk -v o="$3" -v s="$4" -v lim="$NOISE_MAX" 'BEGIN{exit !(o + s > lim)}' && \
       [ "$attempt" -le "$REPEAT_MAX" ]; then
      echo "    $target $size:$conns run $round: $3 cores of other load + $4 steal, run again" >&2
      continue
    fi
    printf '%s\t%s:%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$target" "$size" "$conns" \
        "$round" "$rps" "$errs" "$non2xx" "$1" "$mt" "$mr" "$reqs" "$2" "$3" "$4" "$attempt" >> "$RESULTS"
    return 0
  done
}

PORT_OF[direct]=$OPORT; PID_OF[direct]=$NGINX
PORT_OF[privoxy]=$PPORT; PID_OF[privoxy]=$PRIVOXY
PORT_OF[pstock]=$DPORT; PID_OF[pstock]=$PSTOCK
PORT_OF[squid]=$SPORT; PID_OF[squid]=$SQUID
PORT_OF[vpass]=$VPORT; PID_OF[vpass]=$VPASS
PORT_OF[vpass1]=$V1PORT; PID_OF[vpass1]=$VPASS1
TARGETS="direct vpass vpass1 privoxy pstock"
if [ "$HIT" = 1 ]; then
  PORT_OF[vhit]=$HPORT; PID_OF[vhit]=$VHIT
  PORT_OF[vhit1]=$H1PORT; PID_OF[vhit1]=$VHIT1
  TARGETS="$TARGETS vhit vhit1 squid"
fi
if [ -n "$BASE" ]; then
  PORT_OF[bpass]=$OLD_VPORT; PID_OF[bpass]=$OLD_VPASS
  TARGETS="$TARGETS bpass"
  if [ "$HIT" = 1 ]; then
    PORT_OF[bhit]=$OLD_HPORT; PID_OF[bhit]=$OLD_VHIT
    TARGETS="$TARGETS bhit"
  fi
fi

# The buffer sweep runs while the cache instances wait out their pause.
SWEEP_LINES=()
if [ -n "$SWEEP" ]; then
  sweep_port=$BPORT
  for buf in $SWEEP; do
    SB=$(start_velkaro "sweep-${buf/:/-}" $sweep_port false "-b $buf -C 2") || {
      echo "velkaro -b $buf did not start" >&2; exit 1; }
    PIDS+=("$SB")
    wait_port $sweep_port || { echo "velkaro -b $buf does not listen" >&2; exit 1; }
    PORT_OF["sweep-$buf"]=$sweep_port; PID_OF["sweep-$buf"]=$SB
    line="| -b $buf |"
    for cell in 1k:50 64k:50 1m:50; do
      size=${cell%%:*}; conns=${cell##*:}
      run_one "sweep-$buf" "$size" "$conns" "$WARM" 0
      for r in $(seq "$RUNS"); do
        run_one "sweep-$buf" "$size" "$conns" "$SECS" "$r"
      done
      m=$(awk -F'\t' -v t="sweep-$buf" -v c="$cell" '$1==t && $2==c {print $4}' "$RESULTS" | median)
      line="$line $(awk -v v="$m" 'BEGIN{printf "%.1fk", v / 1000}') |"
    done
    SWEEP_LINES+=("$line")
    stop_pid "$SB"
    # Stopped: its pid may be another process's by the end.
    unset 'PIDS[${#PIDS[@]}-1]'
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
  wait_hits "velkaro -C 1" $H1PORT
  check_hits "velkaro -C 1" $H1PORT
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
  for t in $TARGETS; do run_one "$t" "$size" "$conns" "$WARM" 0; done
  # Each run starts one target further along, so no target always follows
  # the same neighbour.
  read -r -a order <<< "$TARGETS"
  for r in $(seq "$RUNS"); do
    for i in $(seq 0 $(( ${#order[@]} - 1 ))); do
      t=${order[$(( (i + r - 1) % ${#order[@]} ))]}
      run_one "$t" "$size" "$conns" "$SECS" "$r"
    done
  done
  echo "  done: $cell"
done

# ------------------------------------------------------------------ report
col() {  # target cell column -> median of the runs
  awk -F'\t' -v t="$1" -v c="$2" -v k="$3" '$1==t && $2==c && $k != "-" {print $k}' "$RESULTS" | median
}
sumcol() {
  awk -F'\t' -v t="$1" -v c="$2" -v k="$3" '$1==t && $2==c {s += $k} END{print s + 0}' "$RESULTS"
}
# The median of the per-run ratios a/b, each run of a against b's run of
# the same round; "-" without a pair.
ratio() {  # target-a target-b cell [column]
  awk -F'\t' -v a="$1" -v b="$2" -v c="$3" -v k="${4:-4}" '
    $2 == c && $1 == a && $k != "-" { va[$3] = $k }
    $2 == c && $1 == b && $k != "-" { vb[$3] = $k }
    END { for (r in va) if ((r in vb) && vb[r] > 0) print va[r] / vb[r] }' "$RESULTS" |
  sort -g | awk '{v[NR]=$1}
    END{ if (NR == 0) print "-"; else printf "%.2fx", (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2 }'
}
# Other load plus steal over the runs of a cell (of one target, if given):
# the median and the highest.
noise() {  # cell [target]
  awk -F'\t' -v c="$1" -v t="${2:-}" '$2==c && (t=="" || $1==t) {print $12 + $13}' "$RESULTS" |
  sort -g | awk '{v[NR]=$1}
    END{ if (NR == 0) print "-";
         else printf "%.2f (max %.2f)", (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2, v[NR] }'
}
krps() { awk -v v="$1" 'BEGIN{ if (v >= 1000) printf "%.1fk", v / 1000; else printf "%.0f", v }'; }
label() { case $1 in 1k) echo "1 KiB";; 64k) echo "64 KiB";; 1m) echo "1 MiB";; esac; }
name_of() {
  case $1 in
    direct) echo "nginx direct";; vpass) echo "velkaro pass";; vpass1) echo "velkaro pass -C 1";;
    privoxy) echo "Privoxy (sharing)";; pstock) echo "Privoxy (Debian)";;
    vhit) echo "velkaro hit";; vhit1) echo "velkaro hit -C 1";; squid) echo "Squid hit";;
    bpass) echo "velkaro pass ($BLABEL)";; bhit) echo "velkaro hit ($BLABEL)";; *) echo "$1";;
  esac
}
peer_of() { case $1 in vpass|vpass1|bpass) echo privoxy;; vhit|vhit1|bhit) echo squid;; esac; }

echo
echo "## Requests per second ($(nproc) cores; median of $RUNS run(s) of ${SECS}s)"
echo
if [ "$HIT" = 1 ]; then
  echo "| cell | nginx direct | velkaro pass | pass -C 1 | Privoxy (sharing) | Privoxy (Debian) | pass/Privoxy | velkaro hit | hit -C 1 | Squid hit | hit/Squid | hit/pass | other load + steal (cores) |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
else
  echo "| cell | nginx direct | velkaro pass | pass -C 1 | Privoxy (sharing) | Privoxy (Debian) | pass/Privoxy | other load + steal (cores) |"
  echo "|---|---|---|---|---|---|---|---|"
fi
for cell in $CELLS; do
  size=${cell%%:*}; conns=${cell##*:}
  line="| $(label "$size"), $conns conn$([ "$conns" = 1 ] || echo s) | $(krps "$(col direct "$cell" 4)")"
  line="$line | $(krps "$(col vpass "$cell" 4)") | $(krps "$(col vpass1 "$cell" 4)")"
  line="$line | $(krps "$(col privoxy "$cell" 4)") | $(krps "$(col pstock "$cell" 4)") | $(ratio vpass privoxy "$cell") |"
  if [ "$HIT" = 1 ]; then
    line="$line $(krps "$(col vhit "$cell" 4)") | $(krps "$(col vhit1 "$cell" 4)") | $(krps "$(col squid "$cell" 4)")"
    line="$line | $(ratio vhit squid "$cell") | $(ratio vhit vpass "$cell") |"
  fi
  echo "$line $(noise "$cell") |"
done
REPEATED=$(awk -F'\t' '$1 !~ /^sweep-/ && $14 > 1 {n++} END{print n + 0}' "$RESULTS")
REPEATS=$(awk -F'\t' '$1 !~ /^sweep-/ {n += $14 - 1} END{print n + 0}' "$RESULTS")
LOUD=$(awk -F'\t' -v lim="$NOISE_MAX" '$1 !~ /^sweep-/ && $12 + $13 > lim {n++} END{print n + 0}' "$RESULTS")
MEASURED=$(awk -F'\t' '$1 !~ /^sweep-/ {n++} END{print n + 0}' "$RESULTS")
echo
echo "velkaro: the bundled configuration and logs, \`-b $VBUF -C 2\` as ./run starts it (the targets apply to"
echo "these columns); \"-C 1\": the same with \`-C 1\`. Privoxy (sharing): bench/peers/privoxy-sharing.conf.in;"
echo "Privoxy (Debian): Debian's configuration with its action and filter files. Squid: bench/peers/squid-hit.conf.in,"
echo "its default single worker. Ratios are medians of the per-run ratios of interleaved runs."
echo "Other load + steal: cores busy in processes this script did not start plus steal time, per run; the median"
echo "(and the highest) over the cell's runs. $REPEATED of $MEASURED runs were repeated ($REPEATS repeats) for more"
echo "than $NOISE_MAX core of it; $LOUD kept above it after $REPEAT_MAX repeats."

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
    line="| $(label "$size"), $conns conn$([ "$conns" = 1 ] || echo s) | $(krps "$(col bpass "$cell" 4)")"
    line="$line | $(krps "$(col vpass "$cell" 4)") | $(ratio vpass bpass "$cell") | $(ratio bpass privoxy "$cell") |"
    if [ "$HIT" = 1 ]; then
      line="$line $(krps "$(col bhit "$cell" 4)") | $(krps "$(col vhit "$cell" 4)") | $(ratio vhit bhit "$cell")"
      line="$line | $(ratio bhit squid "$cell") | $(ratio bhit bpass "$cell") |"
    fi
    echo "$line"
  done
fi

echo
echo "## CPU, threads and RSS under load (medians of the runs)"
echo
echo "| cell | proxy | cores busy | µs CPU/request | to its peer | threads | RSS (MiB) | other load + steal |"
echo "|---|---|---|---|---|---|---|---|"
for cell in $CELLS; do
  size=${cell%%:*}; conns=${cell##*:}
  for t in $TARGETS; do
    [ "$t" = direct ] && continue
    peer=$(peer_of "$t")
    to="-"
    [ -n "$peer" ] && to="$(ratio "$t" "$peer" "$cell" 11) $(name_of "$peer" | sed 's/ hit$//')"
    echo "| $(label "$size"), $conns | $(name_of "$t") | $(col "$t" "$cell" 7) | $(awk -v v="$(col "$t" "$cell" 11)" 'BEGIN{printf "%.0f", v}') | $to | $(col "$t" "$cell" 8) | $(awk -v k="$(col "$t" "$cell" 9)" 'BEGIN{printf "%.0f", k / 1024}') | $(noise "$cell" "$t") |"
  done
done
echo
echo "CPU: utime + stime of the proxy's whole process tree over each run (Squid's worker and log daemon"
echo "included) divided by the requests wrk completed in it; the median of the runs. \"to its peer\": the median"
echo "of the per-run ratios to Privoxy (sharing) for pass-through, to Squid for hits."

echo
echo "## Errors at 400 connections (wrk socket errors + non-2xx, all measured runs)"
echo
for t in $TARGETS; do
  [ "$t" = direct ] && continue
  tot=0
  for cell in $CELLS; do
    [ "${cell##*:}" = 400 ] || continue
    tot=$((tot + $(sumcol "$t" "$cell" 5) + $(sumcol "$t" "$cell" 6)))
  done
  echo "- $(name_of "$t"): $tot"
done

echo
echo "## velkaro after the run"
echo
for t in vpass vpass1 vhit vhit1 bpass bhit; do
  [ -n "${PID_OF[$t]:-}" ] || continue
  set -- $(tree_stats "${PID_OF[$t]}")
  echo "- $(name_of "$t"): RSS $(awk -v k="$3" 'BEGIN{printf "%.1f", k / 1024}') MiB, $2 threads"
done

echo
echo "## System calls (strace -c -f, one keep-alive connection)"
echo
for s in "${SYSCALLS[@]}"; do echo "- $s"; done

if [ ${#SWEEP_LINES[@]} -gt 0 ]; then
  echo
  echo "## velkaro pass-through by socket-buffer setting (requests/s, 50 connections, -C 2)"
  echo
  echo "| setting | 1 KiB | 64 KiB | 1 MiB |"
  echo "|---|---|---|---|"
  for l in "${SWEEP_LINES[@]}"; do echo "$l"; done
fi
