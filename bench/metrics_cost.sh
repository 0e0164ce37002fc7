#!/usr/bin/env bash
# The cost of the metrics endpoint: gets of present keys at c=50, P=1, 16 B values, against
# a server with --metrics and one without, in interleaved pairs (off on, on off, off on, ...),
# each run against a freshly started server (default cache) in its own working directory.
# While a run with metrics on lasts, /metrics is read once a second (a scrape far more
# frequent than Prometheus's default of 15 s). Prints each run, the medians and the figure:
#
#   bench/metrics_cost.sh [--runs N] [--requests N] [--baseline BIN_DIR]
#
# --runs: pairs (default 5); --requests: measured requests per run (default 600000, about
# 2 s on the machine of bench/README.md). The figure is median(on) / median(off); the goal is
# 0.97 or more. The server counts whether or not the endpoint is on: --baseline names the
# programs of a build from before the counters (e.g. one of an earlier commit), whose server
# then runs a third time in each round ("base"), and median(on) / median(base) is the cost of
# counting, endpoint and scrapes together. Environment: BUILD (default "build"), KV_BIN_DIR
# (default $BUILD/bin).
set -euo pipefail

usage() {
  echo "usage: bench/metrics_cost.sh [--runs N] [--requests N] [--baseline BIN_DIR]" >&2
  exit 2
}
RUNS=5
REQUESTS=600000
BASELINE=""
while (($#)); do
  case "$1" in
    --runs) (($# >= 2)) || usage; RUNS=$2; shift 2 ;;
    --requests) (($# >= 2)) || usage; REQUESTS=$2; shift 2 ;;
    --baseline) (($# >= 2)) || usage; BASELINE=$(cd "$2" && pwd); shift 2 ;;
    *) usage ;;
  esac
done
[[ "$RUNS" =~ ^[1-9][0-9]*$ && "$REQUESTS" =~ ^[1-9][0-9]*$ ]] || usage

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${BUILD:-build}
BIN=${KV_BIN_DIR:-$BUILD/bin}
BIN=$(cd "$BIN" && pwd)
source "$HERE/processes.sh"
TMP_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kv-metrics-cost.XXXXXX")

# run MODE: one measured run against a fresh server, MODE "on", "off" or "base"; prints
# ops/s.
run() {
  local mode=$1 port metrics_port="" dir pid scraper="" args=() out server=$BIN/server
  if [[ "$mode" == base ]]; then server=$BASELINE/server; fi
  port=$(free_ports 1)
  dir=$(mktemp -d "$TMP_ROOT/$mode.XXXXXX")
  mkdir "$dir/ServerData"
  if [[ "$mode" == on ]]; then args=(--metrics 127.0.0.1:0); fi
  (cd "$dir" && exec "$server" "${args[@]}" --idle-timeout 0 "$port" >stdout.txt \
    2>stderr.txt) &
  pid=$!
  LIVE[$pid]=1
  if ! wait_listening "$pid" "$port"; then
    echo "metrics_cost.sh: the server did not start; its standard error:" >&2
    cat "$dir/stderr.txt" >&2
    exit 1
  fi
  if [[ "$mode" == on ]]; then
    metrics_port=$(sed -n 's/^Metrics on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/stderr.txt")
    [[ -n "$metrics_port" ]] || { echo "metrics_cost.sh: no metrics line" >&2; exit 1; }
    python3 - "$metrics_port" <<'EOF' &
import sys, time, urllib.request
url = "http://127.0.0.1:%s/metrics" % sys.argv[1]
while True:
    with urllib.request.urlopen(url, timeout=5) as answer:
        answer.read()
    time.sleep(1)
EOF
    scraper=$!
    LIVE[$scraper]=1
  fi
  out=$("$BIN/kvbench" -h 127.0.0.1 -p "$port" -c 50 -P 1 -d 16 -r 0:1 -k 10000 --prefill \
    -n "$REQUESTS" --csv --quiet)
  if [[ -n "$scraper" ]]; then
    kill "$scraper" 2>/dev/null || true
    wait "$scraper" 2>/dev/null || true
    unset "LIVE[$scraper]"
  fi
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "LIVE[$pid]"
  rm -rf "$dir"
  printf '%s\n' "$out" | awk -F, 'seen { print $11; exit } /^proto,/ { seen = 1 }'
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

on=() off=() base=()
for ((i = 0; i < RUNS; i++)); do
  # Rounds alternate which mode runs first, so that a drift of the machine weighs on each.
  if ((i % 2 == 0)); then order=(off on); else order=(on off); fi
  if [[ -n "$BASELINE" ]]; then
    if ((i % 2 == 0)); then order=(base "${order[@]}"); else order+=(base); fi
  fi
  for mode in "${order[@]}"; do
    rate=$(run "$mode")
    echo "round $((i + 1)) metrics $mode: $rate ops/s"
    case "$mode" in
      on) on+=("$rate") ;;
      off) off+=("$rate") ;;
      base) base+=("$rate") ;;
    esac
  done
done
median_on=$(printf '%s\n' "${on[@]}" | median)
median_off=$(printf '%s\n' "${off[@]}" | median)
echo "gets c=50 P=1 16 B, medians of $RUNS: metrics off $median_off ops/s, on $median_on ops/s"
awk -v on="$median_on" -v off="$median_off" \
  'BEGIN { printf "metrics on / off: %.3fx (goal: >= 0.97x)\n", on / off }'
if [[ -n "$BASELINE" ]]; then
  median_base=$(printf '%s\n' "${base[@]}" | median)
  echo "before the counters ($BASELINE/server): median $median_base ops/s"
  awk -v on="$median_on" -v off="$median_off" -v base="$median_base" \
    'BEGIN { printf "metrics on / before the counters: %.3fx; off / before: %.3fx\n", on / base, off / base }'
fi
