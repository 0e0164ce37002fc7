#!/usr/bin/env bash
# What TLS costs: our server and Redis 7 under the same load in the clear and over TLS, and
# the memory of our server holding idle TLS connections.
#
#   bench/tls.sh [--runs N] [--quick]
#
# Builds the project, makes test certificates (tests/tls_files.py) in a temporary directory,
# and drives six servers on 127.0.0.1 with build/bin/kvbench, every run against a freshly
# started server in its own working directory:
#   ours             server PORT (default cache and sync, its console output to a file)
#   ours TLS         the same with --tls-cert and --tls-key; kvbench trusts the test authority
#   ours TLS, cert   the same with --tls-ca too: kvbench presents a client certificate
#   Redis            an append-only file written on every write and never fsynced, no
#                    snapshots (as the main table of bench/compare.sh)
#   Redis TLS        the same speaking TLS alone (--port 0 --tls-port PORT),
#                    --tls-auth-clients no
#   Redis TLS, cert  the same with --tls-auth-clients yes and a client certificate
# Two workloads at c=50 P=1, 16-byte values, 10^4 keys of one length (--one-length) put
# before timing (--prefill): gets, and puts that overwrite them. Every connection finishes its
# handshake before the prefill and the timed part. A pilot run of each workload and server
# picks the requests of a run of about 2 s (0.5 s with --quick); then --runs runs (default 5;
# 1 with --quick) of each, the servers interleaved run by run. A server that does not start
# with its options (a build whose server does not take --tls-cert) has its column say so.
#
# It prints a Markdown table of the median rates, one of the ratios (TLS against the clear,
# for each program, with the goals: our TLS rates at least 0.7x our clear ones, our ratio at
# least Redis's), one of the median p50 latencies, and the resident memory (VmRSS) of our
# server holding 199 idle connections, each of which finished a TLS handshake (against 199
# idle clear ones; the goal is 64 MiB at most). The connections are held by a Python opener
# (standard ssl module) for 6 s, longer than the server lets a handshake go unfinished, and
# each must still be open when the memory is read.
#
# The raw CSV of every run (pilots included) and the report go to build/tls/ (KV_TLS_OUT to
# write elsewhere). A run that kvbench ends with errors, that times out or whose server died
# is kept in the raw file, counted as failed in the table and left out of the medians.
# Environment: BUILD (build folder, default "build"), KV_BIN_DIR (where server and kvbench
# are, default $BUILD/bin), KV_TLS_OUT; JOBS for the build's jobs (make's default: nproc).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The options it shares with compare.sh and scale.sh, and processes and temporary files
# (bench/processes.sh): everything started is stopped, and everything made is removed, however
# the script ends; free ports; the wait for a listener.
# shellcheck source=bench/processes.sh
source "$REPO/bench/processes.sh"

usage() {
  echo "usage: bench/tls.sh [--runs N] [--quick]" >&2
  exit 2
}

COMMAND_LINE="bench/tls.sh${*:+ $*}"
RUNS=5
while (($#)); do
  common_option usage "$@"
  if ((TAKEN)); then
    shift "$TAKEN"
    continue
  fi
  usage
done
common_options_done

RUN_SECONDS=2 PILOT_REQUESTS=50000
if ((QUICK)); then RUN_SECONDS=0.5 PILOT_REQUESTS=20000; fi
MIN_REQUESTS=2000
MAX_REQUESTS=4000000
RUN_TIMEOUT=300
IDLE_CONNECTIONS=199
HOLD_SECONDS=6  # past the 5 s the server gives an unfinished handshake

TARGETS=(ours ours-tls ours-mtls redis redis-tls redis-mtls)
WORKLOADS=(get over)

build_dirs
OUT_DIR=${KV_TLS_OUT:-$BUILD_DIR/tls}

note() { printf '%s\n' "$*" >&2; }
die() { note "tls.sh: $*"; exit 1; }

# ---------------------------------------------------------------------------------------
# Servers

CERTS=""
declare -A MISSING=()  # target -> why it cannot be measured

# The server started last: its process, port and working directory.
S_PID="" S_PORT="" S_DIR=""

# start_server TARGET: starts a fresh server of TARGET in a new temporary directory. Fails
# (after noting why, and marking TARGET missing) when it does not listen.
start_server() {
  local target=$1
  S_PORT=$(free_ports 1)
  S_DIR=$(mktemp -d "$TMP_ROOT/$target.XXXXXX")
  case "$target" in
    ours | ours-tls | ours-mtls)
      local args=()
      if [[ "$target" != ours ]]; then
        args+=(--tls-cert "$CERTS/server.pem" --tls-key "$CERTS/server.key")
      fi
      if [[ "$target" == ours-mtls ]]; then args+=(--tls-ca "$CERTS/ca.pem"); fi
      mkdir "$S_DIR/ServerData"
      (cd "$S_DIR" && exec "$BIN/server" --idle-timeout 0 "${args[@]}" "$S_PORT" >stdout.txt \
        2>stderr.txt) &
      ;;
    redis | redis-tls | redis-mtls)
      local args=(--port "$S_PORT")
      if [[ "$target" != redis ]]; then
        local auth=no
        if [[ "$target" == redis-mtls ]]; then auth=yes; fi
        args=(--port 0 --tls-port "$S_PORT" --tls-cert-file "$CERTS/server.pem"
          --tls-key-file "$CERTS/server.key" --tls-ca-cert-file "$CERTS/ca.pem"
          --tls-auth-clients "$auth")
      fi
      redis-server "${args[@]}" --bind 127.0.0.1 --appendonly yes --appendfsync no \
        --auto-aof-rewrite-percentage 0 --save "" --dir "$S_DIR" --daemonize no \
        >"$S_DIR/stderr.txt" 2>&1 &
      ;;
  esac
  S_PID=$!
  LIVE[$S_PID]=1
  if ! wait_listening "$S_PID" "$S_PORT"; then
    local why
    why=$(grep -v '^usage:' "$S_DIR/stderr.txt" | head -n 1 || true)
    MISSING[$target]="did not start: ${why:-no output}"
    note "tls.sh: $target did not start listening on port $S_PORT; its output:"
    tail -n 5 "$S_DIR/stderr.txt" >&2 || true
    stop_server "$S_PID" "$S_DIR"
    return 1
  fi
}

# The arguments kvbench speaks to TARGET with.
client_args_of() {
  local proto=kv
  case "$1" in redis*) proto=resp ;; esac
  case "$1" in
    *-tls) echo "--proto $proto --tls-ca $CERTS/ca.pem" ;;
    *-mtls)
      echo "--proto $proto --tls-ca $CERTS/ca.pem" \
        "--tls-cert $CERTS/client.pem --tls-key $CERTS/client.key"
      ;;
    *) echo "--proto $proto" ;;
  esac
}

# The workload's kvbench arguments, without -n.
workload_args() {
  case "$1" in
    get) echo "-c 50 -P 1 -d 16 -r 0:1 -k 10000 --one-length --prefill" ;;
    over) echo "-c 50 -P 1 -d 16 -r 1:0 -k 10000 --one-length --prefill" ;;
  esac
}

# ---------------------------------------------------------------------------------------
# Runs

RAW=""          # one line per run
MEMORY=""       # one line per memory measurement
LAST_LINE=""    # kvbench's data line of the last run ("" when it printed none)
LAST_STATUS=""

# fresh_run WORKLOAD TARGET N RUN: one run of N requests against a fresh server of TARGET,
# appended to RAW as RUN. Sets LAST_STATUS (ok; errors-E; failed-RC; timeout; server-exited;
# not-started) and LAST_LINE.
fresh_run() {
  local workload=$1 target=$2 n=$3 run=$4 rc=0 out err args client
  LAST_LINE=""
  if ! start_server "$target"; then
    LAST_STATUS=not-started
    printf '%s,%s,%s,%s%s\n' "$workload" "$target" "$run" "$LAST_STATUS" ",,,,,,,,,,,,,,," >>"$RAW"
    return
  fi
  local pid=$S_PID dir=$S_DIR
  read -r -a args <<<"$(workload_args "$workload")"
  read -r -a client <<<"$(client_args_of "$target")"
  out=$TMP_ROOT/kvbench.out err=$TMP_ROOT/kvbench.err
  # In the background, so that a signal to the script is handled at once.
  timeout "$RUN_TIMEOUT" "$BIN/kvbench" -h 127.0.0.1 -p "$S_PORT" "${client[@]}" "${args[@]}" \
    -n "$n" --csv --quiet >"$out" 2>"$err" &
  local bench=$!
  LIVE[$bench]=1
  wait "$bench" || rc=$?
  unset "LIVE[$bench]"
  LAST_LINE=$(awk 'seen { print; exit } /^proto,/ { seen = 1 }' "$out")
  run_status "$rc" "$pid"
  if [[ "$LAST_STATUS" != ok ]]; then
    note "    kvbench ${client[*]} ${args[*]} -n $n: $LAST_STATUS"
    tail -n 5 "$err" | sed 's/^/      /' >&2
  fi
  stop_server "$pid" "$dir"
  printf '%s,%s,%s,%s,%s\n' "$workload" "$target" "$run" "$LAST_STATUS" \
    "${LAST_LINE:-,,,,,,,,,,,,,,}" >>"$RAW"
}

# The requests of a run of about RUN_SECONDS at the last run's rate.
scaled_requests() {
  awk -v rate="$(last_field ops_per_sec)" -v secs="$RUN_SECONDS" -v low="$MIN_REQUESTS" \
    -v high="$MAX_REQUESTS" 'BEGIN {
    x = int(rate * secs)
    if (x > high) x = high
    if (x < low) x = low
    print x
  }'
}

progress() {
  local what=$1
  if [[ "$LAST_STATUS" == ok ]]; then
    note "  $what: $(last_field ops_per_sec) ops/s, p50 $(last_field p50_us) us" \
      "($(last_field requests) requests in $(last_field seconds) s)"
  else
    note "  $what: $LAST_STATUS"
  fi
}

# Every workload against every server, interleaved.
rate_tables() {
  local workload target run
  for workload in "${WORKLOADS[@]}"; do
    note "[$workload c=50 P=1 16 B, 10^4 keys of one length]"
    local -A requests=()
    for target in "${TARGETS[@]}"; do
      if [[ -n "${MISSING[$target]:-}" ]]; then continue; fi
      fresh_run "$workload" "$target" "$PILOT_REQUESTS" pilot
      progress "$target pilot"
      requests[$target]=$PILOT_REQUESTS
      if [[ "$LAST_STATUS" == ok ]]; then requests[$target]=$(scaled_requests); fi
    done
    for ((run = 1; run <= RUNS; run++)); do
      for target in "${TARGETS[@]}"; do
        if [[ -n "${MISSING[$target]:-}" ]]; then continue; fi
        fresh_run "$workload" "$target" "${requests[$target]}" "$run"
        progress "$target run $run/$RUNS"
      done
    done
  done
}

# ---------------------------------------------------------------------------------------
# Memory of idle connections

# memory_run TARGET: a fresh server of TARGET (ours or ours-tls), its VmRSS idle and while
# IDLE_CONNECTIONS connections are held open (each through its TLS handshake with ours-tls),
# appended to MEMORY.
memory_run() {
  local target=$1 line status=ok
  if ! start_server "$target"; then
    echo "$target,$IDLE_CONNECTIONS,not-started,,," >>"$MEMORY"
    return
  fi
  local pid=$S_PID dir=$S_DIR
  note "  $target: holding $IDLE_CONNECTIONS idle connections for $HOLD_SECONDS s"
  if ! line=$(python3 - "$pid" "$S_PORT" "$IDLE_CONNECTIONS" "$HOLD_SECONDS" \
    "$([[ "$target" == ours ]] || echo "$CERTS/ca.pem")" <<'EOF'
# Opens the connections, each through its handshake when a CA file is given, holds them,
# checks that the server closed none, and prints "idle_kib,held_kib,open".
import socket, ssl, sys, time
pid, ca = sys.argv[1], sys.argv[5]
port, count, hold = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])

def rss_kib():
    with open("/proc/%s/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise SystemExit("no VmRSS for %s" % pid)

idle = rss_kib()
context = ssl.create_default_context(cafile=ca) if ca else None
held = []
for _ in range(count):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    if context:
        sock = context.wrap_socket(sock, server_hostname="127.0.0.1")
    held.append(sock)
time.sleep(hold)
rss = rss_kib()
still_open = 0
for sock in held:
    sock.setblocking(False)
    try:
        still_open += sock.recv(1) != b""  # anything at all would be unexpected too
    except (BlockingIOError, ssl.SSLWantReadError):
        still_open += 1
    except OSError:
        pass
print("%d,%d,%d" % (idle, rss, still_open))
for sock in held:
    sock.close()
EOF
  ); then
    status=opener-failed line=",,"
  elif [[ "${line##*,}" != "$IDLE_CONNECTIONS" ]]; then
    status=closed-${line##*,}
  fi
  note "  $target: $status; VmRSS idle, held, connections open: $line"
  echo "$target,$IDLE_CONNECTIONS,$status,$line" >>"$MEMORY"
  stop_server "$pid" "$dir"
}

memory_table() {
  note "[our server holding $IDLE_CONNECTIONS idle connections]"
  memory_run ours
  memory_run ours-tls
}

# ---------------------------------------------------------------------------------------
# The report

report() {
  local missing=$TMP_ROOT/missing.txt target
  : >"$missing"
  for target in "${!MISSING[@]}"; do
    printf '%s\t%s\n' "$target" "${MISSING[$target]}" >>"$missing"
  done
  python3 - "$RAW" "$MEMORY" "$missing" "$RUNS" "$COMMAND_LINE" "$(nproc)" "$REDIS_VERSION" \
    "$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo unknown)" "$HOLD_SECONDS" <<'EOF'
import csv, statistics, sys, time
raw, memory, missing_file, runs, command, cores, redis, commit, hold = sys.argv[1:10]
# A server that could not be measured: the reason, in each of its cells.
missing = dict(line.rstrip("\n").split("\t", 1) for line in open(missing_file) if "\t" in line)
names = {"ours": "ours", "ours-tls": "ours TLS", "ours-mtls": "ours TLS, client cert",
         "redis": "Redis", "redis-tls": "Redis TLS", "redis-mtls": "Redis TLS, client cert"}
targets = list(names)
workloads = {"get": "gets of present keys", "over": "puts that overwrite"}
rows = [r for r in csv.DictReader(open(raw)) if r["run"] != "pilot"]

def runs_of(workload, target):
    return [r for r in rows if r["workload"] == workload and r["target"] == target]

def median(workload, target, field):
    values = [float(r[field]) for r in runs_of(workload, target) if r["status"] == "ok"]
    return statistics.median(values) if values else None

def cell(workload, target, field, form):
    if target in missing:
        return "n/a: " + missing[target].replace("|", "/")
    chosen = runs_of(workload, target)
    value = median(workload, target, field)
    failed = sum(r["status"] != "ok" for r in chosen)
    if not chosen:
        return "not measured"
    if value is None:
        return "failed (%s)" % chosen[0]["status"]
    return form(value) + (" (%d of %d failed)" % (failed, len(chosen)) if failed else "")

def ratio(workload, over, under):
    a, b = median(workload, over, "ops_per_sec"), median(workload, under, "ops_per_sec")
    return a / b if a is not None and b else None

def x(value):
    return "n/a" if value is None else "%.2fx" % value

print("## TLS against the clear: c=50 P=1, 16 B values, 10^4 keys of one length")
print()
print("%s on %s, commit %s; %s cores (`nproc`); %s; medians of %s runs, each against a fresh "
      "server, the servers interleaved. Our server: `server PORT` (default cache and sync), "
      "with `--tls-cert/--tls-key` for TLS and `--tls-ca` for a client certificate; Redis: "
      "`--appendonly yes --appendfsync no --save \"\"`, over TLS `--port 0 --tls-port PORT`, "
      "`--tls-auth-clients no` (yes with a client certificate). Handshakes are not timed."
      % (command, time.strftime("%Y-%m-%d"), commit, cores, redis, runs))
print()
def per_target(heading, column, form):
    """A table of `column`'s medians, a row per workload and a column per server."""
    print(heading)
    print()
    print("| workload | " + " | ".join(names[t] for t in targets) + " |")
    print("|---|" + "---:|" * len(targets))
    for w, title in workloads.items():
        print("| %s | %s |" % (title, " | ".join(cell(w, t, column, form) for t in targets)))
    print()


per_target("Operations per second:", "ops_per_sec", lambda v: "{:,.0f}".format(v))
print("TLS against the clear (the goals: ours TLS at least 0.7x ours in the clear, and our "
      "ratio at least Redis's):")
print()
print("| workload | ours TLS / clear | ours TLS, client cert / clear | Redis TLS / clear | "
      "Redis TLS, client cert / clear | ours >= 0.7x | ours >= Redis |")
print("|---|---:|---:|---:|---:|---|---|")
for w, title in workloads.items():
    ours, ours_m = ratio(w, "ours-tls", "ours"), ratio(w, "ours-mtls", "ours")
    theirs, theirs_m = ratio(w, "redis-tls", "redis"), ratio(w, "redis-mtls", "redis")
    floor = "n/a" if ours is None else ("yes" if ours >= 0.7 else "no")
    versus = "n/a" if ours is None or theirs is None else ("yes" if ours >= theirs else "no")
    print("| %s | %s | %s | %s | %s | %s | %s |" % (title, x(ours), x(ours_m), x(theirs),
                                                     x(theirs_m), floor, versus))
print()
per_target("p50 latency, us:", "p50_us", lambda v: "%.0f" % v)
held = list(csv.DictReader(open(memory)))
print("Resident memory (VmRSS) of our server holding idle connections, each opened by a "
      "Python opener and held for %s s; with TLS each finished its handshake (the goal: 199 "
      "idle TLS connections in 64 MiB at most):" % hold)
print()
print("| connections | count | VmRSS held | VmRSS idle before | per connection | goal |")
print("|---|---:|---:|---:|---:|---|")
for m in held:
    what = "TLS" if m["target"] == "ours-tls" else "clear"
    if m["status"] != "ok":
        why = "n/a: " + missing[m["target"]] if m["target"] in missing else m["status"]
        print("| %s | %s | %s | | | |" % (what, m["count"], why.replace("|", "/")))
        continue
    idle, rss, count = int(m["idle_kib"]), int(m["held_kib"]), int(m["count"])
    goal = ("yes" if rss <= 64 * 1024 else "no") if what == "TLS" else ""
    print("| %s | %d | %.1f MiB | %.1f MiB | %.1f KiB | %s |"
          % (what, count, rss / 1024, idle / 1024, (rss - idle) / count, goal))
EOF
}

main() {
  command -v python3 >/dev/null || die "python3 is needed"
  TMP_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kv-tls.XXXXXX")
  build_programs server kvbench
  CERTS=$TMP_ROOT/certs
  python3 "$REPO/tests/tls_files.py" "$CERTS" >/dev/null || die "tests/tls_files.py failed"
  REDIS_VERSION="Redis not installed"
  if command -v redis-server >/dev/null; then
    REDIS_VERSION=$(redis-server --version | awk '{ print "Redis " substr($3, 3) }')
  else
    local target
    for target in redis redis-tls redis-mtls; do
      MISSING[$target]="redis-server is not installed"
    done
    note "tls.sh: redis-server is not installed (make bench installs it): no Redis columns"
  fi
  mkdir -p "$OUT_DIR"
  local stamp
  stamp=$(date +%Y%m%d-%H%M%S)
  RAW=$OUT_DIR/tls-$stamp.csv
  MEMORY=$OUT_DIR/tls-$stamp-memory.csv
  local table=$OUT_DIR/tls-$stamp.md
  echo "workload,target,run,status,$KV_COLUMNS" >"$RAW"
  echo "target,count,status,idle_kib,held_kib,open" >"$MEMORY"
  note "$(nproc) cores; $RUNS run(s) of about $RUN_SECONDS s each; raw results: $RAW"
  rate_tables
  memory_table
  report | tee "$table"
  note ""
  note "Raw CSV of every run: $RAW"
  note "Resident memory: $MEMORY"
  note "This report: $table"
}

main
