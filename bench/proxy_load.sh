#!/usr/bin/env bash
# Load through velkaro compared with the origin served directly.
#   bench/proxy_load.sh [seconds] [connections]
# Starts a loopback origin (python3 http.server) and velkaro from a Release
# build, runs wrk against both, then stops both by their pids.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}; conns=${2:-50}
command -v wrk >/dev/null || { echo "wrk is needed: apt-get install wrk"; exit 1; }
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DVELKARO_TESTS=OFF >/dev/null
cmake --build build-rel -j"$(nproc)" --target velkaro >/dev/null
dir=$(mktemp -d)
head -c 16384 /dev/urandom > "$dir/index.html"
oport=18080; pport=18081
(cd "$dir" && exec python3 -m http.server "$oport" --bind 127.0.0.1 >/dev/null 2>&1) &
origin=$!
# The configured listener spans several lines: -L takes its place.
perl -0pe 's#\s*<listen>.*?</listen>##s' conf/velkaro.xml > "$dir/velkaro.xml"
./build-rel/velkaro -f -b 0:0 -d 0 -c "$dir/velkaro.xml" -s conf/section.xml -m "$dir/" \
    -r "$dir/perf.log" -L 127.0.0.1:$pport >/dev/null 2>&1 &
proxy=$!
trap 'kill $proxy $origin 2>/dev/null; wait $proxy $origin 2>/dev/null; rm -rf "$dir"' EXIT
for i in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$oport/" && break; sleep 0.1; done
echo "direct:"
wrk -t2 -c"$conns" -d"${secs}s" "http://127.0.0.1:$oport/"
echo "through velkaro:"
ORIGIN="127.0.0.1:$oport" wrk -t2 -c"$conns" -d"${secs}s" -s bench/proxy.lua "http://127.0.0.1:$pport"
