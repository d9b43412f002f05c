#!/usr/bin/env bash
# Measures how often an idle application wakes up: starts it under Xvfb with a fresh home,
# lets it settle, then counts the voluntary context switches of all its threads and its CPU
# time over a window. Builds nothing.
#
# usage: tools/measure-idle.sh [binary] [window seconds] [settle seconds]
#   binary defaults to build/release/vilmo/vilmo, the window to 60 s, the settle time to 10 s.
#
# Every remote service address of the README's configuration table is pointed at a loopback
# port that nothing listens on (found free just before the start), so no request leaves the
# machine, none waits on a name lookup, and a request that is made fails at once instead of
# hanging. (The environment is emptied first, so ZCM_SERVER_ENDPOINT cannot stand in for the
# topic address.)
#
# The threads are sampled once a second, so a thread that is started and ends between two
# samples is not counted; the per-thread table lists the threads that came and went between
# samples it did see, which is how short-lived workers show up.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
binary="${1:-$root/build/release/vilmo/vilmo}"
window="${2:-60}"
settle="${3:-10}"

if [[ ! -x "$binary" ]]; then
  echo "measure-idle: no application at $binary (build it first)" >&2
  exit 2
fi
for tool in xvfb-run python3; do
  command -v "$tool" >/dev/null || { echo "measure-idle: $tool is missing" >&2; exit 2; }
done

work="$(mktemp -d)"
app_pid=""
runner_pid=""
cleanup() {
  # The application may have come up after the script gave up waiting for it.
  [[ -n "$app_pid" ]] || app_pid="$(cat "$work/pid" 2>/dev/null || true)"
  if [[ -n "$app_pid" ]]; then
    kill "$app_pid" 2>/dev/null || true
    # xvfb-run ends with the application and stops its server.
    if [[ -n "$runner_pid" ]]; then wait "$runner_pid" 2>/dev/null || true; fi
  elif [[ -n "$runner_pid" ]]; then
    kill "$runner_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/data" "$work/cache" "$work/config" "$work/runtime"
chmod 700 "$work/runtime"

# Bound and released at once: nothing listens there for the short life of the measurement.
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
dead="http://127.0.0.1:$port"

env -i PATH="$PATH" HOME="$work/home" USER="${USER:-idle}" LANG=C.UTF-8 \
  XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
  XDG_RUNTIME_DIR="$work/runtime" \
  VILMO_NAMING_SERVICE_URL="$dead" \
  RERORA_ANALYTICS_SERVICE_HOST="$dead" \
  RERORA_ALTERNATIVE_ANALYTICS_SERVICE_HOST="$dead" \
  RERORA_AD_SERVICES_HOST="$dead" \
  RERORA_AD_ATTRIBUTION_HOST="$dead" \
  RERORA_INSTALLATIONS_SERVICE_URL="$dead" \
  RERORA_SETTINGS_SERVICE_URL="$dead" \
  RERORA_TRANSPORT_KCT_UPLOAD_URL="$dead/kct" \
  RERORA_TRANSPORT_FLL_UPLOAD_URL="$dead/fll" \
  RERORA_TRANSPORT_CSH_UPLOAD_URL="$dead/csh" \
  RERORA_MESSAGING_CHECKIN_SERVICE_URL="$dead" \
  RERORA_MESSAGING_TOKEN_SERVICE_URL="$dead" \
  RERORA_MESSAGING_TOPIC_SERVICE_URL="$dead" \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  sh -c 'echo $$ > "$0"; exec "$@" >"$0.log" 2>&1' "$work/pid" "$binary" &
runner_pid=$!

# xvfb-run -a may try several display numbers first, which takes seconds on a busy machine.
for _ in $(seq 600); do
  [[ -s "$work/pid" ]] && break
  sleep 0.1
done
app_pid="$(cat "$work/pid" 2>/dev/null || true)"
if [[ -z "$app_pid" ]]; then
  echo "measure-idle: the application did not start" >&2
  exit 1
fi

sleep "$settle"
if [[ ! -d "/proc/$app_pid" ]]; then
  echo "measure-idle: the application ended before the window; its output:" >&2
  cat "$work/pid.log" >&2 || true
  app_pid=""
  exit 1
fi

python3 - "$app_pid" "$window" <<'EOF'
import os, sys, time

pid, window = int(sys.argv[1]), float(sys.argv[2])
ticks = os.sysconf("SC_CLK_TCK")

def cpu_ms():
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold spaces: the fields start after its closing parenthesis.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / ticks

def threads():
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        found[tid] = (name, int(line.split()[1]))
        except OSError:
            pass  # ended between the listing and the read
    return found

start_cpu = cpu_ms()
start = threads()
first = {tid: count for tid, (_, count) in start.items()}
last = dict(first)
names = {tid: name for tid, (name, _) in start.items()}
born = set()
ended = set()
deadline = time.monotonic() + window
while True:
    now = threads()
    for tid, (name, count) in now.items():
        if tid not in first:
            first[tid] = 0
            born.add(tid)
        names[tid] = name
        last[tid] = count
    ended |= set(last) - set(now)
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        break
    time.sleep(min(1.0, remaining))
end_cpu = cpu_ms()

per_thread = {tid: last[tid] - first[tid] for tid in last}
total = sum(per_thread.values())
scale = 60 / window
print(f"window {window:.0f} s after settling; pid {pid}")
print(f"wake-ups/minute {total * scale:.1f} (voluntary context switches, all threads: {total})")
print(f"CPU ms over the window {end_cpu - start_cpu:.0f}")
print(f"threads at start {len(start)}, started during the window {len(born)}, "
      f"ended during the window {len(ended)}")
print("per thread (tid, name, wake-ups in the window, note):")
for tid in sorted(per_thread, key=lambda t: (-per_thread[t], int(t))):
    note = ", ".join(n for n, s in (("started", born), ("ended", ended)) if tid in s)
    print(f"  {tid:>8} {names[tid]:<16} {per_thread[tid]:>6} {note}")
EOF
