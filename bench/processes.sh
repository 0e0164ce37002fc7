# Shell pieces shared by the benchmark scripts (compare.sh, scale.sh, tls.sh), which source
# this file before they read their command line: the options they take (--runs N, --quick)
# and the check of a count, the build folder the programs come from; every process they start
# is stopped and every temporary directory removed however they end, free ports, the wait for
# a server to listen, and the stop of one server.
#
# A script that sources it sets REPO (the checkout) before, and RUNS (its default number of
# runs) before it reads its options; it registers each process it starts in LIVE
# (LIVE[$pid]=1, unset when it has stopped it) and makes its temporary files below TMP_ROOT.

# What is set here for the sourcing script to read (RUNS, TAKEN, BIN, ...) looks unused here.
# shellcheck shell=bash disable=SC2034

# ---------------------------------------------------------------------------------------
# The command line

QUICK=0       # --quick: a short pass
RUNS_GIVEN=0  # --runs N was given (into RUNS)
TAKEN=0       # the words the last common_option took

# is_count TEXT: true when TEXT is a whole number from 1 up, without leading zeros.
is_count() { [[ "$1" =~ ^[1-9][0-9]*$ ]]; }

# common_option USAGE WORD...: takes --runs N or --quick from the front of the words and sets
# TAKEN to how many it took (0 for any other word, which is the caller's). A --runs without a
# count after it runs USAGE, which exits.
common_option() {
  local usage=$1
  shift
  TAKEN=0
  case "$1" in
    --runs)
      (($# >= 2)) || "$usage"
      is_count "$2" || "$usage"
      RUNS=$2
      RUNS_GIVEN=1
      TAKEN=2
      ;;
    --quick) QUICK=1 TAKEN=1 ;;
  esac
}

# common_options_done: after the command line, --quick without --runs makes one run of each.
common_options_done() {
  if ((QUICK)) && ((!RUNS_GIVEN)); then RUNS=1; fi
}

# build_dirs: BUILD (the build folder, default "build"; relative to REPO unless absolute), its
# absolute path BUILD_DIR, and BIN, where the programs are (KV_BIN_DIR, default $BUILD_DIR/bin).
build_dirs() {
  BUILD=${BUILD:-build}
  case "$BUILD" in
    /*) BUILD_DIR=$BUILD ;;
    *) BUILD_DIR=$REPO/$BUILD ;;
  esac
  BIN=${KV_BIN_DIR:-$BUILD_DIR/bin}
}

# build_programs PROGRAM...: builds the checkout (make build, into BUILD; the log in
# $TMP_ROOT/build.log, its tail on standard error when the build fails) and checks that each
# PROGRAM is in BIN. REQUIRES: TMP_ROOT made; the sourcing script's note and die (which
# exits).
build_programs() {
  note "Building: make -C $REPO build"
  if ! make -C "$REPO" build BUILD="$BUILD" >"$TMP_ROOT/build.log" 2>&1; then
    tail -n 40 "$TMP_ROOT/build.log" >&2
    die "the build failed"
  fi
  local program
  for program in "$@"; do
    [[ -x "$BIN/$program" ]] || die "$BIN/$program was not built"
  done
}

# ---------------------------------------------------------------------------------------
# Processes and temporary files

TMP_ROOT=""
declare -A LIVE=()  # pid -> 1 for every process started and not yet stopped

cleanup() {
  local pid tries left
  # TERM first, so that timeout passes it on to the kvbench it runs; KILL what is left.
  for pid in "${!LIVE[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for ((tries = 0; tries < 100; tries++)); do
    left=0
    for pid in "${!LIVE[@]}"; do
      if kill -0 "$pid" 2>/dev/null; then left=1; fi
    done
    ((left)) || break
    sleep 0.05
  done
  for pid in "${!LIVE[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n "$TMP_ROOT" ]]; then rm -rf "$TMP_ROOT"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# COUNT distinct TCP ports on 127.0.0.1 that nothing holds now, below the range the kernel
# hands out to outgoing connections, one a line.
free_ports() {
  python3 - "$1" <<'EOF'
import random, socket, sys
count, ports = int(sys.argv[1]), []
for _ in range(10000):
    if len(ports) == count:
        break
    port = random.randint(20000, 29999)
    if port in ports:
        continue
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    ports.append(port)
else:
    raise SystemExit("no free port")
print("\n".join(map(str, ports)))
EOF
}

# Waits until PID accepts connections on PORT (10 s at most). Fails if PID exits first.
wait_listening() {
  local pid=$1 port=$2 tries
  for ((tries = 0; tries < 200; tries++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# stop_server PID DIR: stops the process (TERM, then KILL after 10 s) and removes DIR.
stop_server() {
  local pid=$1 dir=$2 tries
  kill -TERM "$pid" 2>/dev/null || true
  for ((tries = 0; tries < 200; tries++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "LIVE[$pid]"
  rm -rf "$dir"
}

# The columns of kvbench's --csv data line, and a field of the one a script last ran, kept in
# LAST_LINE.
KV_COLUMNS="proto,connections,pipeline,value_bytes,key_space,ratio,requests,errors,misses"
KV_COLUMNS+=",seconds,ops_per_sec,p50_us,p99_us,p999_us,max_us"

# last_field NAME: field NAME of LAST_LINE.
last_field() {
  local name=$1 i=1 col
  for col in ${KV_COLUMNS//,/ }; do
    if [[ "$col" == "$name" ]]; then
      cut -d, -f"$i" <<<"$LAST_LINE"
      return
    fi
    i=$((i + 1))
  done
}

# run_status RC PID: sets LAST_STATUS for a kvbench run that ended with status RC against the
# server PID, its data line in LAST_LINE: ok; timeout (RC 124, timeout's); server-exited;
# errors-E (kvbench counted E wrong answers); failed-RC.
run_status() {
  local rc=$1 pid=$2
  if ((rc == 0)) && [[ -n "$LAST_LINE" ]]; then
    LAST_STATUS=ok
  elif ((rc == 124)); then
    LAST_STATUS=timeout
  elif ! kill -0 "$pid" 2>/dev/null; then
    LAST_STATUS=server-exited
  elif ((rc == 1)) && [[ -n "$LAST_LINE" ]]; then
    LAST_STATUS=errors-$(last_field errors)
  else
    LAST_STATUS=failed-$rc
  fi
}
