#!/usr/bin/env bash
# Side by side: our server against Redis 7 and a plain echo server, under the same load.
#
#   bench/compare.sh [--runs N] [--quick] [--only NAME,...] [--no-sync-modes]
#
# Builds the project, installs redis-server from Debian's packages when it is missing, and
# drives three kinds of server on 127.0.0.1 with build/bin/kvbench:
#   - our server, with its default cache (4 sets) and with 64 sets ("server PORT 64 8 4"),
#     each in a fresh working directory with an empty ServerData/ and its standard output
#     written to a file there;
#   - Redis with an append-only file written on every write and never fsynced (in the tables
#     by sync mode, fsynced as often as our journal is flushed);
#   - build/bin/echo_server, which answers each message with itself: the floor that the
#     loopback, the load tool and one round trip set.
# Every workload is run --runs times (default 5), the servers interleaved (A B C A B C), each
# run against a freshly started server. A short pilot run first picks the request count that
# makes one run last about two seconds. The script prints a Markdown table of the medians and
# the ratios, then the write workloads once for each way of flushing to the disk, ours against
# Redis flushing alike:
#   our --sync no        against Redis --appendfsync no
#   our --sync everysec  against Redis --appendfsync everysec (our default, and Redis's)
#   our --sync always    against Redis --appendfsync always
# (overwrites with 4 and 64 sets and with keys of one length, the put/get mix, deletes with
# re-puts and 4 KiB overwrites at c=50, overwrites at c=1; at everysec also overwrites of 10^6
# keys), the three pairings interleaved with each other. Then it measures how much the console
# output costs our server, the resident memory of our server and of Redis holding 10^6 keys,
# and our rates at 10^6 against 10^4 stored keys. The main table leaves out the write rows
# that the tables by sync mode hold. Last come measurements of our server alone:
#   - lag: under the c=50 P=1 overwrites of 16 B values (our default --sync everysec, a fresh
#     server holding 10^4 keys, then one holding 10^6), how long after a put is answered its
#     set's record file holds it (bench/file_lag.py probes beside the load for 20 s, 5 with
#     --quick), and from the same runs the bytes the server wrote per overwrite
#     (/proc/PID/io's write_bytes and wchar);
#   - scale: 4 servers with 200 connections (50 each) against 1 with 50, overwrites and the
#     put/get mix (bench/scale.sh --per-server 50 --servers 1,4, --runs runs of each).
#
# --quick: one run of each, runs of about half a second.
# --only: the main table's rows of the named workloads alone (get, get1, new, over, over1,
# delput, delput1), and none of the measurements after it but those named of lag and scale
# (--only lag,scale runs those two alone, about 1.5 minutes with --quick).
# --no-sync-modes: no tables by sync mode; the main table then holds every write row, ours
# with its default sync against Redis never fsyncing. (--sync-modes, the default, has them.)
#
# The raw CSV of every run (pilots included) and the report go to build/compare/ (set
# KV_COMPARE_OUT to write elsewhere), with the lag runs' summary (compare-*-lag.csv) and
# scale.sh's raw CSV (compare-*-scale.csv); their paths are printed at the end. A run that kvbench
# ends with errors, that times out, or whose server died is kept in the raw file, counted as
# failed in the table, and left out of the medians.
#
# Environment: BUILD (build folder, default "build"), KV_BIN_DIR (where server, kvbench and
# echo_server are, default $BUILD/bin), KV_COMPARE_OUT (where the results go).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The options it shares with scale.sh, and processes and temporary files
# (bench/processes.sh): everything started is stopped, and everything made is removed, however
# the script ends; free ports; the wait for a listener.
# shellcheck source=bench/processes.sh
source "$REPO/bench/processes.sh"

# ---------------------------------------------------------------------------------------
# Command line

usage() {
  echo "usage: bench/compare.sh [--runs N] [--quick] [--only NAME,...] [--no-sync-modes]" >&2
  echo "  NAME: get get1 new over over1 delput delput1 (rows of the main table), lag, scale" >&2
  exit 2
}

COMMAND_LINE="bench/compare.sh${*:+ $*}"
RUNS=5
ONLY=""
SYNC_MODES=1
while (($#)); do
  common_option usage "$@"
  if ((TAKEN)); then
    shift "$TAKEN"
    continue
  fi
  case "$1" in
    --sync-modes) SYNC_MODES=1; shift ;;
    --no-sync-modes) SYNC_MODES=0; shift ;;
    --only)
      (($# >= 2)) || usage
      [[ "$2" =~ ^(get|get1|new|over|over1|delput|delput1|lag|scale)(,(get|get1|new|over|over1|delput|delput1|lag|scale))*$ ]] ||
        usage
      ONLY=$2
      shift 2
      ;;
    -h | --help) usage ;;
    *) usage ;;
  esac
done
common_options_done
# --only's names split into the main table's workloads (ONLY_MAIN) and the extra sections.
ONLY_MAIN="" LAG=1 SCALE=1
if [[ -n "$ONLY" ]]; then
  SYNC_MODES=0 LAG=0 SCALE=0
  IFS=, read -r -a names <<<"$ONLY"
  for name in "${names[@]}"; do
    case "$name" in
      lag) LAG=1 ;;
      scale) SCALE=1 ;;
      *) ONLY_MAIN+="${ONLY_MAIN:+,}$name" ;;
    esac
  done
fi

# How long one timed run should last, in seconds, and the most a run may take before it is
# stopped and counted as failed.
# Pilot runs grow until one lasts PILOT_SECONDS.
if ((QUICK)); then RUN_SECONDS=0.5 PILOT_SECONDS=0.2; else RUN_SECONDS=2 PILOT_SECONDS=0.5; fi
RUN_TIMEOUT=300
PREFILL_TIMEOUT=1800

build_dirs
REPORT=$REPO/bench/compare/report.py
OUT_DIR=${KV_COMPARE_OUT:-$BUILD_DIR/compare}

note() { printf '%s\n' "$*" >&2; }
die() { note "compare.sh: $*"; exit 1; }

# ---------------------------------------------------------------------------------------
# Servers

# Runs a command as root: directly when we are root, through sudo when it is there.
as_root() {
  if (($(id -u) == 0)); then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    die "need root (or sudo) to run: $*"
  fi
}

# The server started last: its process, port, working directory and kind.
S_PID="" S_PORT="" S_DIR="" S_KIND=""

# start_server KIND [STDOUT [SYNC]]: starts a fresh server of KIND in a new temporary
# directory.
#   ours      our server, default cache        ours64  our server, 64 sets of 8 ways
#   redis     Redis with its append-only file   echo    the echo server
# STDOUT (our server only): "file" (default: ServerData's directory, stdout.txt) or "null".
# SYNC: no, everysec or always, given to our server as --sync and to Redis as --appendfsync;
# empty (default): our server's own default, and Redis never fsyncing.
start_server() {
  local kind=$1 stdout=${2:-file} sync=${3:-}
  S_KIND=$kind
  S_PORT=$(free_ports 1)
  S_DIR=$(mktemp -d "$TMP_ROOT/$kind.XXXXXX")
  case "$kind" in
    ours | ours64)
      local args=()
      if [[ -n "$sync" ]]; then args+=(--sync "$sync"); fi
      if [[ "$kind" == ours64 ]]; then args+=(64 8 4); fi
      local out=stdout.txt
      if [[ "$stdout" == null ]]; then out=/dev/null; fi
      mkdir "$S_DIR/ServerData"
      (cd "$S_DIR" && exec "$BIN/server" "$S_PORT" "${args[@]}" >"$out" 2>stderr.txt) &
      ;;
    redis)
      redis-server --port "$S_PORT" --bind 127.0.0.1 --appendonly yes \
        --appendfsync "${sync:-no}" \
        --auto-aof-rewrite-percentage 0 --save "" --dir "$S_DIR" --daemonize no \
        >"$S_DIR/redis.log" 2>&1 &
      ;;
    echo)
      "$BIN/echo_server" "$S_PORT" >"$S_DIR/echo.log" 2>&1 &
      ;;
    *) die "unknown server kind $kind" ;;
  esac
  S_PID=$!
  LIVE[$S_PID]=1
  if ! wait_listening "$S_PID" "$S_PORT"; then
    note "compare.sh: $kind did not start listening on port $S_PORT; its output:"
    tail -n 20 "$S_DIR"/*.txt "$S_DIR"/*.log 2>/dev/null >&2 || true
    exit 1
  fi
}

# VmRSS of PID in KiB.
rss_kib() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

# ---------------------------------------------------------------------------------------
# Runs of the load tool

EMPTY_COLUMNS=",,,,,,,,,,,,,,"
RAW=""        # the raw CSV file
MEMORY=""     # the resident memory file
TABLE=""      # the report
REDIS_VERSION=""
LAST_LINE=""  # kvbench's data line of the last run ("" when it printed none)
LAST_STATUS=""

proto_of() {
  case "$1" in
    redis) echo resp ;;
    echo) echo echo ;;
    *) echo kv ;;
  esac
}

# bench_run PID PORT KIND TIMEOUT ARGS...: one kvbench run against the server PID listens
# on. Sets LAST_STATUS (ok; errors-E: kvbench counted E wrong answers; failed-RC: it exited
# with RC and no summary; timeout; server-exited) and LAST_LINE.
bench_run() {
  bench_start "$@"
  bench_finish
}

# bench_start PID PORT KIND TIMEOUT ARGS...: starts the run of bench_run in the background,
# its process in BENCH_PID ("" when the server had already exited); bench_finish waits for it.
BENCH_PID="" BENCH_SERVER="" BENCH_KIND="" BENCH_ARGS="" BENCH_OUT="" BENCH_ERR=""
bench_start() {
  local pid=$1 port=$2 kind=$3 limit=$4
  shift 4
  BENCH_PID="" BENCH_SERVER=$pid BENCH_KIND=$kind BENCH_ARGS="$*"
  LAST_LINE=""
  if ! kill -0 "$pid" 2>/dev/null; then
    LAST_STATUS=server-exited
    return
  fi
  BENCH_OUT=$(mktemp "$TMP_ROOT/kvbench-out.XXXXXX")
  BENCH_ERR=$(mktemp "$TMP_ROOT/kvbench-err.XXXXXX")
  # In the background, so that a signal to the script is handled at once.
  timeout "$limit" "$BIN/kvbench" -h 127.0.0.1 -p "$port" --proto "$(proto_of "$kind")" \
    "$@" --csv --quiet >"$BENCH_OUT" 2>"$BENCH_ERR" &
  BENCH_PID=$!
  LIVE[$BENCH_PID]=1
}

bench_finish() {
  local pid=$BENCH_SERVER kind=$BENCH_KIND rc=0 out
  [[ -n "$BENCH_PID" ]] || return 0
  wait "$BENCH_PID" || rc=$?
  unset "LIVE[$BENCH_PID]"
  BENCH_PID=""
  out=$(<"$BENCH_OUT")
  local header
  header=$(printf '%s\n' "$out" | grep -m1 '^proto,' || true)
  LAST_LINE=$(printf '%s\n' "$out" | awk 'seen { print; exit } /^proto,/ { seen = 1 }')
  if [[ -n "$header" && "$header" != "$KV_COLUMNS" ]]; then
    note "compare.sh: kvbench printed the columns '$header', expected '$KV_COLUMNS'"
    LAST_LINE=""
    if ((rc == 0)); then rc=1; fi
  fi
  run_status "$rc" "$pid"
  if [[ "$LAST_STATUS" != ok ]]; then
    note "    kvbench $BENCH_ARGS against $kind: $LAST_STATUS"
    if [[ -s "$BENCH_ERR" ]]; then tail -n 5 "$BENCH_ERR" | sed 's/^/      /' >&2; fi
  fi
  rm -f "$BENCH_OUT" "$BENCH_ERR"
}

# record GROUP WORKLOAD C P D TARGET RUN: appends the last run to the raw CSV.
record() {
  printf '%s,%s,%s,%s,%s,%s,%s,%s,%s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$LAST_STATUS" \
    "${LAST_LINE:-$EMPTY_COLUMNS}" >>"$RAW"
}

# The workload's kvbench arguments, without -n: WORKLOAD C P D.
#   get      gets of present keys (10^4 keys put before timing)
#   get1     the same with keys of one length, which our server keeps in one set
#   new      puts of keys never put before
#   over     puts that overwrite (10^4 keys put before timing)
#   over1    the same with keys of one length, which our server keeps in one set
#   delput   deletes of present keys, each followed by a put of the same key (10^4 keys put
#            before timing; both count as requests)
#   delput1  the same with keys of one length
#   mix      puts and gets 1:1 over 10^4 keys, none put before timing (kvbench's default)
#   over6    puts that overwrite 10^6 keys; fresh_run puts them before timing
#   echo     the echo server: messages of a put's size
workload_args() {
  local c=$2 p=$3 d=$4
  case "$1" in
    get) echo "-c $c -P $p -d $d -r 0:1 -k 10000 --prefill" ;;
    get1) echo "-c $c -P $p -d $d -r 0:1 -k 10000 --prefill --one-length" ;;
    new) echo "-c $c -P $p -d $d -r 1:0 -k 0" ;;
    over) echo "-c $c -P $p -d $d -r 1:0 -k 10000 --prefill" ;;
    over1) echo "-c $c -P $p -d $d -r 1:0 -k 10000 --prefill --one-length" ;;
    delput) echo "-c $c -P $p -d $d -r 0:0:1 -k 10000 --prefill" ;;
    delput1) echo "-c $c -P $p -d $d -r 0:0:1 -k 10000 --prefill --one-length" ;;
    mix) echo "-c $c -P $p -d $d -r 1:1 -k 10000" ;;
    over6) echo "-c $c -P $p -d $d -r 1:0 -k 1000000" ;;
    echo) echo "-c $c -P $p -d $d -r 1:0 -k 0" ;;
  esac
}

# fresh_run GROUP WORKLOAD C P D TARGET STDOUT N RUN: one run of N requests of WORKLOAD
# against a fresh server of TARGET, recorded as RUN. The groups sync-MODE start the server
# with sync MODE. Before the timed run of over6 its 10^6 keys are put with 16 requests in
# flight on each connection (recorded as a prefill run); when that fails, so does the run.
fresh_run() {
  local group=$1 workload=$2 c=$3 p=$4 d=$5 target=$6 stdout=$7 n=$8 run=$9
  local kind=$target which=$workload sync="" args
  case "$target" in ours-file | ours-null) kind=ours ;; esac
  case "$group" in sync-*) sync=${group#sync-} ;; esac
  if [[ "$target" == echo ]]; then which=echo; fi
  read -r -a args <<<"$(workload_args "$which" "$c" "$p" "$d")"
  start_server "$kind" "$stdout" "$sync"
  local pid=$S_PID dir=$S_DIR port=$S_PORT filled=1
  if [[ "$workload" == over6 ]]; then
    bench_run "$pid" "$port" "$target" "$PREFILL_TIMEOUT" \
      -c 50 -P 16 -d "$d" -r 0:1 -k 1000000 --prefill -n 50
    record "$group" "$workload" "$c" "$p" "$d" "$target" prefill
    if [[ "$LAST_STATUS" != ok ]]; then filled=0 LAST_STATUS=prefill-$LAST_STATUS LAST_LINE=""; fi
  fi
  if ((filled)); then
    bench_run "$pid" "$port" "$target" "$RUN_TIMEOUT" "${args[@]}" -n "$n"
  fi
  stop_server "$pid" "$dir"
  record "$group" "$workload" "$c" "$p" "$d" "$target" "$run"
}

# The most requests one run may make: new keys are kept by every server, so a run of new
# 4 KiB values stops at 512 MiB of them.
max_requests() {
  local workload=$1 d=$2
  if [[ "$workload" == new || "$workload" == echo ]]; then
    echo $((512 * 1024 * 1024 / d < 4000000 ? 512 * 1024 * 1024 / d : 4000000))
  else
    echo 4000000
  fi
}

# scaled_requests N SECONDS WANT LOW HIGH: the requests of a run of about WANT seconds, from
# a run of N requests that took SECONDS, kept within LOW and HIGH.
scaled_requests() {
  awk -v n="$1" -v secs="$2" -v want="$3" -v low="$4" -v high="$5" 'BEGIN {
    if (secs < 1e-6) secs = 1e-6
    x = int(n * want / secs)
    if (x > high) x = high
    if (x < low) x = low
    print x
  }'
}

# at_least A B: whether the number A is at least B.
at_least() {
  awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'
}

# choose_requests LOW HIGH FIRST COMMAND...: pilot runs that pick the request count of a
# run of about RUN_SECONDS; sets PICKED. "COMMAND... N pilotK" must make one run of N
# requests, recorded as pilotK. The first pilot makes FIRST requests; each next one aims at
# half of RUN_SECONDS (at least twice, at most 64 times the requests of the last), until one
# lasts PILOT_SECONDS. The timed runs then make LOW to HIGH requests.
PICKED=""
choose_requests() {
  local low=$1 high=$2 n=$3 pilot secs=0
  shift 3
  for ((pilot = 1; pilot <= 6; pilot++)); do
    "$@" "$n" "pilot$pilot"
    if [[ "$LAST_STATUS" != ok ]]; then break; fi
    secs=$(last_field seconds)
    if at_least "$secs" "$PILOT_SECONDS" || ((n >= high)); then break; fi
    local most=$((64 * n < high ? 64 * n : high))
    n=$(scaled_requests "$n" "$secs" "$(awk -v s="$RUN_SECONDS" 'BEGIN { print s / 2 }')" \
      $((2 * n < most ? 2 * n : most)) "$most")
  done
  PICKED=$n
  if [[ "$LAST_STATUS" == ok ]]; then
    PICKED=$(scaled_requests "$n" "$secs" "$RUN_SECONDS" "$low" "$high")
  fi
}

# pick_requests GROUP WORKLOAD C P D TARGET STDOUT: choose_requests for fresh_run.
pick_requests() {
  local workload=$2 c=$3 d=$5
  choose_requests "$c" "$(max_requests "$workload" "$d")" $((2 * c > 100 ? 2 * c : 100)) \
    fresh_run "$@"
}

# A progress line for the last run.
progress() {
  local what=$1
  if [[ "$LAST_STATUS" == ok ]]; then
    note "  $what: $(last_field ops_per_sec) ops/s, p50 $(last_field p50_us) us ($(last_field requests) requests in $(last_field seconds) s)"
  else
    note "  $what: $LAST_STATUS"
  fi
}

# ---------------------------------------------------------------------------------------
# The steps. The script runs main, at its very end, so that bash has read the whole file
# before it starts: editing the file during a run does not change that run.

# Installs Redis when it is missing, builds, and opens the result files.
set_up() {
  if ! command -v redis-server >/dev/null; then
    note "Installing redis-server from Debian's packages"
    # Progress on stderr: standard output is the report.
    as_root apt-get update >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y redis-server >&2
  fi
  command -v python3 >/dev/null || die "python3 is needed"
  TMP_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kv-compare.XXXXXX")
  build_programs server kvbench echo_server
  mkdir -p "$OUT_DIR"
  local stamp
  stamp=$(date +%Y%m%d-%H%M%S)
  RAW=$OUT_DIR/compare-$stamp.csv
  MEMORY=$OUT_DIR/compare-$stamp-memory.csv
  TABLE=$OUT_DIR/compare-$stamp.md
  LAG_RAW=$OUT_DIR/compare-$stamp-lag.csv
  SCALE_RAW=$OUT_DIR/compare-$stamp-scale.csv
  echo "group,workload,c,P,d,target,run,status,$KV_COLUMNS" >"$RAW"
  echo "store,keys,value_bytes,vmrss_kib,data_bytes" >"$MEMORY"
  echo "$LAG_COLUMNS" >"$LAG_RAW"
  REDIS_VERSION=$(redis-server --version)
  note "$REDIS_VERSION"
  note "$(nproc) cores; $RUNS run(s) of about $RUN_SECONDS s each; raw results: $RAW"
}

# in_sync_tables WORKLOAD C P D: whether the tables by sync mode measure that row.
in_sync_tables() {
  ((SYNC_MODES)) || return 1
  case "$1 $2 $3 $4" in
    "over 50 1 16" | "over 1 1 16" | "over 50 1 4096" | "over1 50 1 16" | "delput 50 1 16")
      return 0 ;;
  esac
  return 1
}

# The main table: every workload against every server, interleaved.
# The write workloads past plain overwrites are measured where their goals are: 16-byte values,
# one request in flight, 1 and 50 connections. Rows that the tables by sync mode hold are left
# out.
main_table() {
  local workload d c p target run
  local workloads=(get get1 new over over1 delput delput1)
  if [[ -n "$ONLY" ]]; then IFS=, read -r -a workloads <<<"$ONLY_MAIN"; fi
  for workload in "${workloads[@]}"; do
    for d in 16 4096; do
      for c in 1 50; do
        for p in 1 16; do
          case "$workload" in
            get1) if ((d != 16)); then continue; fi ;;
            over1 | delput | delput1) if ((d != 16 || p != 1)); then continue; fi ;;
          esac
          if in_sync_tables "$workload" "$c" "$p" "$d"; then continue; fi
          local targets=(ours ours64 redis)
          # The echo server runs beside the gets, interleaved with them, so that each row of
          # gets is held against a floor measured at the same time.
          if [[ "$workload" == get || "$workload" == get1 ]]; then targets+=(echo); fi
          note "[$workload c=$c P=$p $d B]"
          local -A requests=()
          for target in "${targets[@]}"; do
            pick_requests main "$workload" "$c" "$p" "$d" "$target" file
            requests[$target]=$PICKED
          done
          for ((run = 1; run <= RUNS; run++)); do
            for target in "${targets[@]}"; do
              fresh_run main "$workload" "$c" "$p" "$d" "$target" file "${requests[$target]}" \
                "$run"
              progress "$target run $run/$RUNS"
            done
          done
        done
      done
    done
  done
}

# The rows of the tables by sync mode: WORKLOAD C P D TARGETS. over6 is measured at everysec
# alone, beside the overwrites of 10^4 keys; its pilot runs put the 10^6 keys too (a few
# seconds), since its rate may differ from that at 10^4 keys by orders of magnitude.
SYNC_LIST=(no everysec always)
SYNC_ROWS=(
  "over 50 1 16 ours,ours64,redis"
  "over1 50 1 16 ours,redis"
  "mix 50 1 16 ours,redis"
  "delput 50 1 16 ours,redis"
  "over 1 1 16 ours,redis"
  "over 50 1 4096 ours,redis"
  "over6 50 1 16 ours,redis"
)

# The write workloads with each sync mode of ours against Redis fsyncing alike, recorded in
# the groups sync-no, sync-everysec and sync-always. For each row the modes and servers are
# interleaved (no: ours, Redis; everysec: ours, Redis; always: ours, Redis; then again).
sync_tables() {
  local row workload c p d list mode target run key
  local -A requests=()
  for row in "${SYNC_ROWS[@]}"; do
    read -r workload c p d list <<<"$row"
    local targets=() modes=("${SYNC_LIST[@]}")
    IFS=, read -r -a targets <<<"$list"
    if [[ "$workload" == over6 ]]; then modes=(everysec); fi
    note "[by sync mode: $workload c=$c P=$p $d B]"
    for mode in "${modes[@]}"; do
      for target in "${targets[@]}"; do
        pick_requests "sync-$mode" "$workload" "$c" "$p" "$d" "$target" file
        requests[$mode/$workload/$c/$p/$d/$target]=$PICKED
      done
    done
    for ((run = 1; run <= RUNS; run++)); do
      for mode in "${modes[@]}"; do
        for target in "${targets[@]}"; do
          key=$mode/$workload/$c/$p/$d/$target
          fresh_run "sync-$mode" "$workload" "$c" "$p" "$d" "$target" file "${requests[$key]}" \
            "$run"
          progress "sync $mode, $target run $run/$RUNS"
        done
      done
    done
  done
}

# Our server's console output to a file against /dev/null: gets, c=50 P=1, 16 B.
console_output() {
  local n run
  note "[console output: file against /dev/null, get c=50 P=1 16 B]"
  pick_requests stdout get 50 1 16 ours-file file
  n=$PICKED
  for ((run = 1; run <= RUNS; run++)); do
    fresh_run stdout get 50 1 16 ours-file file "$n" "$run"
    progress "stdout to a file, run $run/$RUNS"
    fresh_run stdout get 50 1 16 ours-null null "$n" "$run"
    progress "stdout to /dev/null, run $run/$RUNS"
  done
}

# prefill KIND KEYS: puts KEYS keys of 16 bytes into the running server S_*, then records
# its resident memory 2 s later, at rest (what a load freed goes back to the system once the
# server idles), and the bytes of its data files (our ServerData/, Redis's append-only file).
# The timed part is 50 gets.
prefill() {
  local kind=$1 keys=$2 started=$SECONDS
  note "  putting $keys keys into $kind"
  bench_run "$S_PID" "$S_PORT" "$kind" "$PREFILL_TIMEOUT" \
    -c 50 -P 16 -d 16 -r 0:1 -k "$keys" --prefill -n 50
  record scale "prefill-$keys" 50 16 16 "$kind" prefill
  [[ "$LAST_STATUS" == ok ]] || return 0
  local rss bytes data=$S_DIR/ServerData
  if [[ "$kind" == redis ]]; then data=$S_DIR/appendonlydir; fi
  sleep 2
  rss=$(rss_kib "$S_PID")
  bytes=$(du -sb "$data" | cut -f1)
  echo "$kind,$keys,16,$rss,$bytes" >>"$MEMORY"
  note "  $kind holds $keys keys: VmRSS $rss KiB, files $bytes bytes ($((SECONDS - started)) s)"
}

# The two of our servers that many_keys keeps up: 10^6 keys (BIG_*) and 10^4 (SMALL_*).
BIG_PID="" BIG_PORT="" BIG_DIR="" SMALL_PID="" SMALL_PORT="" SMALL_DIR=""
BIG_ARGS=() SMALL_ARGS=()

# scale_run TARGET WORKLOAD N RUN: one run of N requests against the server that holds 10^4
# keys (TARGET ours-1e4) or 10^6 (ours-1e6), with the arguments in SMALL_ARGS or BIG_ARGS.
scale_run() {
  local target=$1 workload=$2 n=$3 run=$4
  if [[ "$target" == ours-1e6 ]]; then
    bench_run "$BIG_PID" "$BIG_PORT" ours "$RUN_TIMEOUT" "${BIG_ARGS[@]}" -n "$n"
  else
    bench_run "$SMALL_PID" "$SMALL_PORT" ours "$RUN_TIMEOUT" "${SMALL_ARGS[@]}" -n "$n"
  fi
  record scale "$workload" 50 1 16 "$target" "$run"
}

# 10^6 keys of 16 bytes: resident memory of our server and of Redis, and our get and new-key
# put rates at 10^6 against 10^4 stored keys (c=50 P=1, our default cache).
many_keys() {
  local workload n run
  note "[10^6 keys of 16 B]"
  start_server ours
  BIG_PID=$S_PID BIG_PORT=$S_PORT BIG_DIR=$S_DIR
  prefill ours 1000000
  start_server redis
  prefill redis 1000000
  stop_server "$S_PID" "$S_DIR"
  start_server ours
  SMALL_PID=$S_PID SMALL_PORT=$S_PORT SMALL_DIR=$S_DIR
  prefill ours 10000

  # Both servers stay up from here on, and every run touches both within 30 s. Gets pick
  # among the stored keys; new-key puts add keys of their own.
  for workload in get new; do
    if [[ "$workload" == get ]]; then
      SMALL_ARGS=(-c 50 -P 1 -d 16 -r 0:1 -k 10000)
      BIG_ARGS=(-c 50 -P 1 -d 16 -r 0:1 -k 1000000)
    else
      SMALL_ARGS=(-c 50 -P 1 -d 16 -r 1:0 -k 0)
      BIG_ARGS=("${SMALL_ARGS[@]}")
    fi
    # Pilot runs on the server with 10^4 keys; the same count serves both.
    choose_requests 50 "$(max_requests "$workload" 16)" 100 scale_run ours-1e4 "$workload"
    n=$PICKED
    for ((run = 1; run <= RUNS; run++)); do
      scale_run ours-1e6 "$workload" "$n" "$run"
      progress "$workload at 10^6 keys, run $run/$RUNS"
      scale_run ours-1e4 "$workload" "$n" "$run"
      progress "$workload at 10^4 keys, run $run/$RUNS"
    done
  done
  stop_server "$BIG_PID" "$BIG_DIR"
  stop_server "$SMALL_PID" "$SMALL_DIR"
}

# ---------------------------------------------------------------------------------------
# The record files behind the answers, the bytes written per overwrite, and scale-out.

LAG_RAW=""    # one line per lag run (LAG_COLUMNS)
SCALE_RAW=""  # bench/scale.sh's raw CSV
LAG_COLUMNS="keys,status,requests,seconds,ops_per_sec,puts,probes,seen,unseen,after_load,put_errors,p50_ms,p99_ms,max_ms,poll_ms,check_p50_ms,check_p99_ms,write_bytes,wchar,stdout_bytes,fs"
LAG_PROBE_COLUMNS="puts,probes,seen,unseen,after_load,put_errors,p50_ms,p99_ms,max_ms,poll_ms,check_p50_ms,check_p99_ms"
# How long bench/file_lag.py probes in each lag run; the load runs this long and LAG_MARGIN more,
# so that every probe is put and found while the load goes on.
if ((QUICK)); then LAG_SECONDS=5; else LAG_SECONDS=20; fi
LAG_MARGIN=4

# "write_bytes wchar" of PID, from /proc/PID/io.
io_bytes() {
  awk '/^write_bytes:/ { w = $2 } /^wchar:/ { c = $2 } END { printf "%.0f %.0f\n", w, c }' "/proc/$1/io"
}

# The file system of DIR: "TYPE on SOURCE", and " with discard" when mounted with discard.
file_system_of() {
  local fstype="" source="" options=""
  read -r fstype source options < <(findmnt -n -o FSTYPE,SOURCE,OPTIONS --target "$1" \
    2>/dev/null) || true
  local text="${fstype:-unknown} on ${source:-?}"
  if [[ ",$options," == *,discard,* ]]; then text+=" with discard"; fi
  echo "$text"
}

# lag_load KEYS N RUN: N overwrites of the KEYS keys that the running server S_* holds
# (c=50 P=1 16 B, no prefill), recorded in the group lag as RUN.
lag_load() {
  local keys=$1 n=$2 run=$3 workload=over
  if ((keys != 10000)); then workload=over6; fi
  bench_run "$S_PID" "$S_PORT" ours "$RUN_TIMEOUT" -c 50 -P 1 -d 16 -r 1:0 -k "$keys" -n "$n"
  record lag "$workload" 50 1 16 ours "$run"
}

# lag_run KEYS: a fresh server of ours (default cache and sync), KEYS keys of 16 B put into
# it with 16 requests in flight (as the 10^6-key rows of the tables by sync mode are), pilot
# runs that size the load, then the load of c=50 P=1 overwrites for LAG_SECONDS + LAG_MARGIN
# with bench/file_lag.py probing beside it for LAG_SECONDS, and the server's /proc/PID/io
# before and after (the after 1 s past the load, when the last checkpoints are done). Appends
# a line to LAG_RAW.
lag_run() {
  local keys=$1 workload=over n
  if ((keys != 10000)); then workload=over6; fi
  start_server ours
  local pid=$S_PID dir=$S_DIR fs
  fs=$(file_system_of "$dir")
  note "  putting $keys keys into ours (data on $fs)"
  bench_run "$pid" "$S_PORT" ours "$PREFILL_TIMEOUT" -c 50 -P 16 -d 16 -r 0:1 -k "$keys" --prefill -n 50
  record lag "$workload" 50 1 16 ours prefill
  local probe_line="" line
  if [[ "$LAST_STATUS" == ok ]]; then
    choose_requests 50 20000000 1000 lag_load "$keys"
    n=$PICKED
    if [[ "$LAST_STATUS" == ok ]]; then
      n=$(scaled_requests "$n" "$RUN_SECONDS" "$((LAG_SECONDS + LAG_MARGIN))" 50 20000000)
    fi
  fi
  if [[ "$LAST_STATUS" != ok ]]; then
    LAST_STATUS=pilot-$LAST_STATUS LAST_LINE=""
    record lag "$workload" 50 1 16 ours 1
  else
    sleep 1
    local before after stdout_before stdout_after
    before=$(io_bytes "$pid")
    stdout_before=$(stat -c %s "$dir/stdout.txt")
    note "  $n overwrites with probes for $LAG_SECONDS s"
    bench_start "$pid" "$S_PORT" ours "$RUN_TIMEOUT" -c 50 -P 1 -d 16 -r 1:0 -k "$keys" -n "$n"
    local probe_out=$TMP_ROOT/file_lag.out
    if [[ -n "$BENCH_PID" ]]; then
      python3 "$REPO/bench/file_lag.py" --port "$S_PORT" --data-dir "$dir/ServerData" --sets 4 \
        --seconds "$LAG_SECONDS" --load-pid "$BENCH_PID" >"$probe_out" &
      local probe_pid=$!
      LIVE[$probe_pid]=1
      wait "$probe_pid" || true
      unset "LIVE[$probe_pid]"
      if [[ "$(head -n 1 "$probe_out")" == "$LAG_PROBE_COLUMNS" ]]; then
        probe_line=$(sed -n 2p "$probe_out")
      else
        note "compare.sh: bench/file_lag.py printed no summary"
      fi
    fi
    bench_finish
    record lag "$workload" 50 1 16 ours 1
    sleep 1
    after=$(io_bytes "$pid")
    stdout_after=$(stat -c %s "$dir/stdout.txt")
    if [[ "$LAST_STATUS" == ok && -n "$probe_line" ]]; then
      progress "overwrites of $keys keys"
      note "  probes: $(awk -F, '{ printf "%s timed, %s seen, %s unseen; lag p50 %s ms, p99 %s ms, max %s ms", $2, $3, $4, $7, $8, $9 }' <<<"$probe_line")"
      line="$keys,ok,$(last_field requests),$(last_field seconds),$(last_field ops_per_sec)"
      line+=",$probe_line,$((${after% *} - ${before% *})),$((${after#* } - ${before#* }))"
      line+=",$((stdout_after - stdout_before)),$fs"
      echo "$line" >>"$LAG_RAW"
    fi
  fi
  if [[ "$LAST_STATUS" != ok || -z "$probe_line" ]]; then
    local status=$LAST_STATUS
    if [[ "$status" == ok ]]; then status=probe-failed; fi
    note "  overwrites of $keys keys: $status"
    echo "$keys,$status$(printf ',%.0s' {1..19})" >>"$LAG_RAW"
  fi
  stop_server "$pid" "$dir"
}

# The record files' lag behind the answers and the bytes written per overwrite, at 10^4 and
# 10^6 keys.
lag_tables() {
  note "[record files behind the answers, bytes per overwrite: c=50 P=1 16 B]"
  lag_run 10000
  lag_run 1000000
}

# Four servers with 50 connections each against one with 50: bench/scale.sh --per-server 50
# for overwrites and the put/get mix, its raw CSV kept as SCALE_RAW and its own table on
# standard error.
scale_out() {
  note "[scale-out: 4 servers with 200 connections against 1 with 50]"
  local args=(--per-server 50 --servers "1,4" --workloads "over,mix" --runs "$RUNS" --raw "$SCALE_RAW")
  # scale.sh's runs are a quarter of these with --quick; three times them otherwise (about
  # 2 s for one server here).
  if ((QUICK)); then args+=(--quick --factor 2); else args+=(--factor 3); fi
  BUILD=$BUILD "$REPO/bench/scale.sh" "${args[@]}" >&2 || note "compare.sh: bench/scale.sh failed"
}

report() {
  local only=()
  if [[ -n "$ONLY" ]]; then only=(--main-only); fi
  if [[ -n "$ONLY" && -z "$ONLY_MAIN" ]]; then only+=(--no-main); fi
  if ((SYNC_MODES)); then only+=(--sync-modes); fi
  if ((LAG)); then only+=(--lag "$LAG_RAW" --lag-seconds "$LAG_SECONDS"); fi
  if ((SCALE)); then only+=(--scale-out "$SCALE_RAW"); fi
  python3 "$REPORT" --raw "$RAW" --memory "$MEMORY" --runs "$RUNS" --cores "$(nproc)" \
    --command "$COMMAND_LINE" --redis "$REDIS_VERSION" --run-seconds "$RUN_SECONDS" \
    "${only[@]}" | tee "$TABLE"
  note ""
  note "Raw CSV of every run: $RAW"
  note "Resident memory: $MEMORY"
  if ((LAG)); then note "Record files' lag and bytes written: $LAG_RAW"; fi
  if ((SCALE)); then note "Scale-out runs: $SCALE_RAW"; fi
  note "This report: $TABLE"
}

main() {
  set_up
  if [[ -z "$ONLY" || -n "$ONLY_MAIN" ]]; then main_table; fi
  if ((SYNC_MODES)); then sync_tables; fi
  if [[ -z "$ONLY" ]]; then
    console_output
    many_keys
  fi
  if ((LAG)); then lag_tables; fi
  if ((SCALE)); then scale_out; fi
  report
}

main
