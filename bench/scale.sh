#!/usr/bin/env bash
# Scale-out: the same load spread over 1, 2 and 4 independent servers on this machine.
#
#   bench/scale.sh [--runs N] [--quick] [--dir DIR] [--per-server C] [--servers N,...]
#                  [--workloads W,...] [--factor K] [--raw FILE]
#
# Builds the project, then for each workload and each number of servers starts that many
# fresh servers (build/bin/server --idle-timeout 0 --quiet PORT, each in a new working
# directory with an empty ServerData/, default cache and threads) and drives them with one
# kvbench --servers run of 50 connections in all, so that only the number of servers
# changes (with --per-server, C connections for each server instead). The workloads:
#   mix     kvbench's default: puts and gets 1:1 over 10^4 keys
#   over    puts that overwrite (-r 1:0 --prefill, 10^4 keys put before timing)
#   over1   the same with keys of one length (--one-length), which each server keeps in one set
#   get     gets of present keys (-r 0:1 --prefill): no file is written, for comparison
# Each combination is run --runs times (default 3) against freshly started servers, the
# server counts interleaved (1 2 4 1 2 4 ...); one run makes REQUESTS x servers requests, so
# that runs last about as long whatever the count. The table gives the median ops/s, its
# ratio to one server, and what the run used, to show where the limit is: the CPU time of
# kvbench and of all servers together (in cores: CPU seconds per second of the run, prefill
# included), the CPU that everything else on the machine took meanwhile (the machine's busy
# time in /proc/stat less kvbench's and the servers'), and the disks' write and discard rates (sectors
# written and discard requests of every whole disk in /proc/diskstats, over the whole kvbench
# run; a file system mounted with "discard" sends one for the blocks of every replaced record
# file).
#
# --quick: one run of each, a quarter of the requests.
# --dir: where the servers' working directories are made (default ${TMPDIR:-/tmp}); a tmpfs
# such as /dev/shm takes the disk out of the measurement.
# --per-server C: C connections for each server, so N servers get N x C in all (4 servers
# with 200 connections against 1 with 50, for C 50): each server gets the load one alone gets.
# --servers: the numbers of servers (default 1,2,4); --workloads: which of the workloads
# above, in that order (default mix,over,over1,get); --factor K: K times the requests of
# every run (after --quick's quarter).
#
# The raw CSV of every run goes to build/scale/ (KV_SCALE_OUT to write elsewhere; --raw FILE
# to write it to FILE).
# Environment: BUILD (build folder, default "build"), KV_BIN_DIR (where server and kvbench
# are, default $BUILD/bin), KV_SCALE_OUT.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The options it shares with compare.sh, and processes and temporary files
# (bench/processes.sh): everything started is stopped, and everything made is removed, however
# the script ends; free ports; the wait for a listener.
# shellcheck source=bench/processes.sh
source "$REPO/bench/processes.sh"

usage() {
  echo "usage: bench/scale.sh [--runs N] [--quick] [--dir DIR] [--per-server C]" \
    "[--servers N,...] [--workloads W,...] [--factor K] [--raw FILE]" >&2
  exit 2
}

RUNS=3
DATA_ROOT=${TMPDIR:-/tmp}
PER_SERVER=0
SERVER_COUNTS=(1 2 4)
WORKLOADS=(mix over over1 get)
FACTOR=1
RAW=""
while (($#)); do
  common_option usage "$@"
  if ((TAKEN)); then
    shift "$TAKEN"
    continue
  fi
  case "$1" in
    --dir)
      (($# >= 2)) || usage
      [[ -d "$2" ]] || { echo "scale.sh: $2 is not a directory" >&2; exit 2; }
      DATA_ROOT=$2
      shift 2
      ;;
    --per-server)
      (($# >= 2)) || usage
      is_count "$2" || usage
      PER_SERVER=$2
      shift 2
      ;;
    --servers)
      (($# >= 2)) || usage
      [[ "$2" =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || usage
      IFS=, read -r -a SERVER_COUNTS <<<"$2"
      shift 2
      ;;
    --workloads)
      (($# >= 2)) || usage
      [[ "$2" =~ ^(mix|over|over1|get)(,(mix|over|over1|get))*$ ]] || usage
      IFS=, read -r -a WORKLOADS <<<"$2"
      shift 2
      ;;
    --factor)
      (($# >= 2)) || usage
      is_count "$2" || usage
      FACTOR=$2
      shift 2
      ;;
    --raw)
      (($# >= 2)) || usage
      RAW=$2
      shift 2
      ;;
    *) usage ;;
  esac
done
common_options_done

CONNECTIONS=50
KEYS=10000
RUN_TIMEOUT=300
# Requests of a run against one server (about 3 s here); N servers get N times as many.
declare -A REQUESTS=([mix]=150000 [over]=100000 [over1]=100000 [get]=400000)
for workload in "${WORKLOADS[@]}"; do
  if ((QUICK)); then REQUESTS[$workload]=$((REQUESTS[$workload] / 4)); fi
  REQUESTS[$workload]=$((REQUESTS[$workload] * FACTOR))
done

build_dirs
OUT_DIR=${KV_SCALE_OUT:-$BUILD_DIR/scale}
TICKS=$(getconf CLK_TCK)

note() { printf '%s\n' "$*" >&2; }
die() { note "scale.sh: $*"; exit 1; }

# ---------------------------------------------------------------------------------------
# The servers

# The servers started last: their processes, ports and directories.
PIDS=() PORTS=() DIRS=()

# start_servers COUNT: COUNT fresh servers, each in a new directory of its own.
start_servers() {
  local count=$1 i port dir
  PIDS=() DIRS=()
  mapfile -t PORTS < <(free_ports "$count")
  for ((i = 0; i < count; i++)); do
    port=${PORTS[$i]}
    dir=$(mktemp -d "$TMP_ROOT/server.XXXXXX")
    mkdir "$dir/ServerData"
    (cd "$dir" && exec "$BIN/server" --idle-timeout 0 --quiet "$port" >stdout.txt 2>stderr.txt) &
    PIDS+=($!)
    DIRS+=("$dir")
    LIVE[$!]=1
  done
  for ((i = 0; i < count; i++)); do
    if ! wait_listening "${PIDS[$i]}" "${PORTS[$i]}"; then
      note "scale.sh: the server on port ${PORTS[$i]} did not start listening; its output:"
      tail -n 20 "${DIRS[$i]}"/*.txt >&2 || true
      exit 1
    fi
  done
}

# stop_servers: stops the servers started last (TERM, then KILL after 10 s), removes their
# directories.
stop_servers() {
  local pid i
  # All are told at once, so that they stop together.
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for i in "${!PIDS[@]}"; do stop_server "${PIDS[$i]}" "${DIRS[$i]}"; done
}

# CPU ticks (user and system) the servers started last have used so far.
servers_ticks() {
  local pid total=0 fields
  for pid in "${PIDS[@]}"; do
    # The fields after the command name, which is in parentheses and may hold spaces.
    fields=$(sed 's/^.*) //' "/proc/$pid/stat")
    read -r -a f <<<"$fields"
    total=$((total + f[11] + f[12]))  # utime, stime: fields 14 and 15 of the whole line
  done
  echo "$total"
}

# "busy total" ticks of the whole machine, from the first line of /proc/stat.
machine_ticks() {
  awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; print t - $5 - $6, t; exit }' /proc/stat
}

# "sectors-written discards" of every whole disk (no partitions, loop or ram devices).
disk_counts() {
  awk '$3 !~ /^(loop|ram|dm-)/ && $3 !~ /[0-9]p[0-9]+$/ && $3 !~ /^(sd|vd|xvd|hd)[a-z]+[0-9]+$/ {
         s += $10; d += $15 } END { printf "%.0f %.0f\n", s, d }' /proc/diskstats
}

# ---------------------------------------------------------------------------------------
# Runs

COLUMNS="servers,connections,workload,run,status,requests,errors,seconds,ops_per_sec,wall_s,bench_cpu_s,servers_cpu_s,machine_busy_pct,disk_mb_s,discards_per_s"
STATUS="" LINE=""

workload_args() {
  case "$1" in
    mix) echo "-r 1:1 -k $KEYS" ;;
    over) echo "-r 1:0 -k $KEYS --prefill" ;;
    over1) echo "-r 1:0 -k $KEYS --prefill --one-length" ;;
    get) echo "-r 0:1 -k $KEYS --prefill" ;;
  esac
}

# The connections of a run on COUNT servers: 50 in all, or --per-server's for each.
connections_for() {
  if ((PER_SERVER)); then echo $((PER_SERVER * $1)); else echo "$CONNECTIONS"; fi
}

# one_run SERVERS WORKLOAD RUN: fresh servers, one kvbench run, a line of the raw CSV.
one_run() {
  local count=$1 workload=$2 run=$3 args names="" port requests rc=0 connections
  read -r -a args <<<"$(workload_args "$workload")"
  connections=$(connections_for "$count")
  start_servers "$count"
  for port in "${PORTS[@]}"; do names+="${names:+,}127.0.0.1:$port"; done
  requests=$((REQUESTS[$workload] * count))

  local out_file=$TMP_ROOT/kvbench.out err_file=$TMP_ROOT/kvbench.err time_file=$TMP_ROOT/time
  local ticks_before disk_before machine_before
  ticks_before=$(servers_ticks)
  disk_before=$(disk_counts)
  machine_before=$(machine_ticks)
  # /usr/bin/time is not everywhere: bash's own `time` gives kvbench's CPU seconds.
  {
    TIMEFORMAT='%U %S %R'
    time timeout "$RUN_TIMEOUT" "$BIN/kvbench" --servers "$names" -c "$connections" \
      -n "$requests" "${args[@]}" --csv --quiet >"$out_file" 2>"$err_file"
  } 2>"$time_file" || rc=$?
  local machine_after ticks_after disk_after
  machine_after=$(machine_ticks)
  disk_after=$(disk_counts)
  ticks_after=$(servers_ticks)
  stop_servers

  local data
  data=$(awk 'seen { print; exit } /^proto,/ { seen = 1 }' "$out_file")
  if ((rc == 0)) && [[ -n "$data" ]]; then
    STATUS=ok
  elif ((rc == 124)); then
    STATUS=timeout
  else
    STATUS=failed-$rc
    tail -n 5 "$err_file" | sed 's/^/      /' >&2
  fi
  # kvbench's columns: proto,connections,pipeline,value_bytes,key_space,ratio,requests,errors,
  # misses,seconds,ops_per_sec,...
  local fields=() times=()
  IFS=, read -r -a fields <<<"$data" || true
  read -r -a times < <(tail -n 1 "$time_file") || true
  LINE=$(awk -v n="$count" -v c="$connections" -v w="$workload" -v r="$run" -v s="$STATUS" \
    -v req="${fields[6]:-}" -v err="${fields[7]:-}" -v secs="${fields[9]:-}" \
    -v ops="${fields[10]:-}" -v bu="${times[0]:-0}" -v bs="${times[1]:-0}" \
    -v wall="${times[2]:-1}" -v st=$((ticks_after - ticks_before)) -v hz="$TICKS" \
    -v mb0="${machine_before% *}" -v mt0="${machine_before#* }" \
    -v mb1="${machine_after% *}" -v mt1="${machine_after#* }" \
    -v s0="${disk_before% *}" -v d0="${disk_before#* }" \
    -v s1="${disk_after% *}" -v d1="${disk_after#* }" 'BEGIN {
      busy = (mt1 > mt0) ? 100 * (mb1 - mb0) / (mt1 - mt0) : 0
      if (wall <= 0) wall = 1
      printf "%s,%s,%s,%s,%s,%s,%s,%s,%s,%.3f,%.2f,%.2f,%.0f,%.1f,%.0f\n", n, c, w, r, s, req, err,
             secs, ops, wall, bu + bs, st / hz, busy, (s1 - s0) * 512 / 1e6 / wall, (d1 - d0) / wall
    }')
  echo "$LINE" >>"$RAW"
  if [[ "$STATUS" == ok ]]; then
    note "  $workload on $count, c=$connections: ${fields[10]} ops/s"
  else
    note "  $workload on $count, c=$connections: $STATUS"
  fi
}

# ---------------------------------------------------------------------------------------
# The table: medians of the runs that succeeded, per servers and workload.

report() {
  python3 - "$RAW" "$1" <<'EOF'
import csv, statistics, sys
raw, cores = sys.argv[1], sys.argv[2]
rows = list(csv.DictReader(open(raw)))
order = {"mix": 0, "over": 1, "over1": 2, "get": 3}
names = {"mix": "put/get 1:1", "over": "overwrite", "over1": "overwrite, one length",
         "get": "get"}
groups = {}
for row in rows:
    groups.setdefault((row["workload"], int(row["servers"])), []).append(row)
print("| servers | workload | ops/s | vs 1 server | kvbench CPU | servers' CPU | other CPU "
      "| disk writes | discards |")
print("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
base = {}
for (workload, count) in sorted(groups, key=lambda g: (order[g[0]], g[1])):
    runs = groups[(workload, count)]
    ok = [r for r in runs if r["status"] == "ok"]
    failed = len(runs) - len(ok)
    if not ok:
        print(f"| {count} | {names[workload]} | failed ({failed}) | | | | | | |")
        continue
    med = lambda key: statistics.median(float(r[key]) for r in ok)
    ops = med("ops_per_sec")
    wall = med("wall_s")
    if count == 1:
        base[workload] = ops
    ratio = f"{ops / base[workload]:.2f}x" if workload in base else ""
    cores_of = lambda key: med(key) / wall if wall > 0 else 0
    note = f" ({failed} failed)" if failed else ""
    bench, servers = cores_of("bench_cpu_s"), cores_of("servers_cpu_s")
    # Whatever else kept the machine's cores busy meanwhile (other programs, the kernel's own
    # threads): the machine's busy cores less kvbench's and the servers'.
    other = max(0.0, med("machine_busy_pct") * int(cores) / 100 - bench - servers)
    print(f"| {count} | {names[workload]} | {ops:,.0f}{note} | {ratio} | "
          f"{bench:.1f} cores | {servers:.1f} cores | {other:.1f} cores | "
          f"{med('disk_mb_s'):.0f} MB/s | "
          f"{med('discards_per_s'):,.0f}/s |")
EOF
}

main() {
  command -v python3 >/dev/null || die "python3 is needed"
  TMP_ROOT=$(mktemp -d "$DATA_ROOT/kv-scale.XXXXXX")
  build_programs server kvbench
  if [[ -z "$RAW" ]]; then
    mkdir -p "$OUT_DIR"
    RAW=$OUT_DIR/scale-$(date +%Y%m%d-%H%M%S).csv
  fi
  echo "$COLUMNS" >"$RAW"
  local cores spread="$CONNECTIONS connections in all"
  cores=$(nproc)
  if ((PER_SERVER)); then spread="$PER_SERVER connections per server"; fi
  note "$cores cores; $RUNS run(s) of each; $spread; raw results: $RAW"

  local workload run count
  for workload in "${WORKLOADS[@]}"; do
    for ((run = 1; run <= RUNS; run++)); do
      for count in "${SERVER_COUNTS[@]}"; do one_run "$count" "$workload" "$run"; done
    done
  done

  local command_line="bench/scale.sh --runs $RUNS"
  if ((QUICK)); then command_line+=" --quick"; fi
  if ((PER_SERVER)); then command_line+=" --per-server $PER_SERVER"; fi
  if ((FACTOR != 1)); then command_line+=" --factor $FACTOR"; fi
  echo "Scale-out on $cores cores ($(date -u +%Y-%m-%d)), $spread," \
    "medians of $RUNS run(s): $command_line"
  local fstype="" source="" options=""
  read -r fstype source options < <(findmnt -n -o FSTYPE,SOURCE,OPTIONS --target "$DATA_ROOT" \
    2>/dev/null) || true
  echo "Servers' directories in $DATA_ROOT: ${fstype:-unknown} on ${source:-?} (${options:-?})"
  echo
  report "$cores"
  note "raw results: $RAW"
}

main
