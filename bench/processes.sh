# Shell pieces shared by the benchmark scripts (compare.sh, scale.sh), which source this file:
# every process they start is stopped and every temporary directory removed however they end,
# free ports, and the wait for a server to listen.
#
# A script that sources it registers each process it starts in LIVE (LIVE[$pid]=1, unset when
# it has stopped it) and makes its temporary files below TMP_ROOT.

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

