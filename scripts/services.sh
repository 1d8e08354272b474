# Helpers for scripts that run services on loopback: free addresses and
# ports, readiness polling, processes stopped by pid. Sourced by
# scripts/demo.sh and the shell tests.

LINKS_PIDS=()

# Every program that a script starts from a build goes through this helper,
# which runs the target's programs under qemu-user in a cross build.
LINKS_EMULATOR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/emulator.sh"

# A free TCP port on address $1 (default 127.0.0.1).
links_free_port() {
  python3 -c 'import socket, sys
s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "${1:-127.0.0.1}"
}

# A loopback address 127.0.0.N on which port $1 is free: the local links
# always connect to port 1883, so each broker for them takes an address of
# its own.
links_free_loopback_address() {
  python3 -c 'import random, socket, sys
port = int(sys.argv[1])
for _ in range(200):
    address = "127.0.0.%d" % random.randint(2, 251)
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((address, port)); print(address); sys.exit(0)
    except OSError:
        pass
    finally:
        s.close()
sys.exit("no loopback address with a free port %d" % port)' "$1"
}

# True when something accepts TCP connections on $1:$2.
links_port_open() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# Polls "$@" every 0.1 s until it succeeds; fails after $1 seconds, times
# LINKS_TEST_TIME_SCALE where the tests run under an emulator.
links_wait_until() {
  local deadline=$((SECONDS + $1 * ${LINKS_TEST_TIME_SCALE:-1})); shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# True when file $1 holds the fixed text $2.
links_file_has() { [ -f "$1" ] && grep -qF -- "$2" "$1"; }

# Starts "$@" in the background with its output in file $1; the pid goes to
# LINKS_PIDS and to LINKS_LAST_PID.
links_spawn() {
  local log=$1; shift
  "$@" >"$log" 2>&1 &
  LINKS_LAST_PID=$!
  LINKS_PIDS+=("$LINKS_LAST_PID")
}

# True while process $1 runs (and is not a zombie).
links_running() { kill -0 "$1" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

# SIGTERM to process $1, SIGKILL after 5 s; reaps it when it is a child.
links_stop() {
  local pid=$1
  links_running "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null
  links_wait_until 5 eval "! links_running $pid" || kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

# Stops every process started with links_spawn, the last one first.
links_stop_all() {
  local i
  for ((i = ${#LINKS_PIDS[@]} - 1; i >= 0; i--)); do links_stop "${LINKS_PIDS[i]}"; done
  LINKS_PIDS=()
}

# Fails loudly when a program is missing.
links_require() {
  local p
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "missing program: $p" >&2; return 1; }
  done
}

# 2*$1 random hexadecimal digits.
links_random_hex() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }
