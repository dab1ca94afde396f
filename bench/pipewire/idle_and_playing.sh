#!/usr/bin/env bash
# CPU time of the audio host while nothing plays and while one application plays, set beside
# pw-loopback (a plain copy to the same sink) in the same run, on a private PipeWire server (see
# tests/pipewire/private_pipewire.sh). The host runs attached to the speakers' sink (the processing
# object in its chain, as `OstrelProConfigurator attach --default --restart-audio` leaves it); one
# more host without a sound server (--no-pipewire), and one beside the server before the attach, show
# the idle cost of the host alone. CPU time
# is every thread's run time from the scheduler's statistics (/proc/PID/task/*/schedstat), in
# milliseconds per second of wall time.
#
#   bench/pipewire/idle_and_playing.sh BUILD_BIN_DIR [SECONDS] [QUANTUM]
set -euo pipefail
bin=$(cd "${1:?folder of the built programs}" && pwd)
seconds=${2:-20}
quantum=${3:-1024}
here=$(cd "$(dirname "$0")/../.." && pwd)
server=$here/tests/pipewire/private_pipewire.sh
work=$(mktemp -d /tmp/ostrel-pw-idle.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    "$server" stop "$work/pw" >/dev/null 2>&1 || true
    [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

cpu_ns() {  # run time of every thread of a process, in nanoseconds
    local sum=0 t run
    for t in /proc/"$1"/task/*/schedstat; do
        read -r run _ <"$t" 2>/dev/null && sum=$((sum + run))
    done
    echo "$sum"
}

# ms of CPU per second over `seconds` of wall time, while the given command (if any) runs.
measure() {
    local pid=$1; shift
    local before after player=""
    if [ $# -gt 0 ]; then "$@" >/dev/null 2>&1 & player=$!; sleep 1; fi
    before=$(cpu_ns "$pid")
    sleep "$seconds"
    after=$(cpu_ns "$pid")
    if [ -n "$player" ]; then kill "$player" 2>/dev/null || true; wait "$player" 2>/dev/null || true; fi
    awk -v a="$after" -v b="$before" -v s="$seconds" 'BEGIN { printf "%.2f", (a - b) / 1e6 / s }'
}

wait_gone() { for _ in $(seq 100); do [ -d "/proc/$1" ] || return 0; sleep 0.05; done; }

# The signal plays longer than any measurement; it is stopped when the measurement ends.
"$bin/ostrel-render" --generate-test-signal --seconds $((seconds + 10)) "$work/signal.wav" >/dev/null

# The host alone, without a sound server.
export OSTREL_SYSTEM_ROOT=$work/root-alone
mkdir -p "$OSTREL_SYSTEM_ROOT"
"$bin/audiodg" --no-pipewire >/dev/null 2>&1 & alone=$!; pids+=("$alone")
sleep 2
alone_idle=$(measure "$alone")
kill "$alone"; wait "$alone" 2>/dev/null || true

eval "$("$server" start "$work/pw" "$quantum" $$)"
export OSTREL_SYSTEM_ROOT=$work/root
mkdir -p "$OSTREL_SYSTEM_ROOT"
# A first start registers the sinks (the default sink becomes the default endpoint), then the
# processing object is attached to it and the audio service started again.
"$bin/audiodg" >/dev/null 2>&1 & first=$!
pids+=("$first")
for _ in $(seq 100); do grep -q "default render endpoint: .*(Test Speakers)" "$OSTREL_SYSTEM_ROOT/audiodg.log" 2>/dev/null && break; sleep 0.05; done
sleep 2
plain_idle=$(measure "$first")
kill "$first"; wait "$first" 2>/dev/null || true
"$bin/OstrelProConfigurator" attach --default --restart-audio >"$work/attach.txt" 2>&1 || { cat "$work/attach.txt"; exit 1; }
host=$(awk '{print $1; exit}' "$OSTREL_SYSTEM_ROOT/services/Audiosrv.pid")
pids+=("$host")
sleep 3
host_idle=$(measure "$host")
host_playing=$(measure "$host" pw-play "$work/signal.wav")
sleep 3
host_idle_after=$(measure "$host")
kill "$host"; wait_gone "$host"
report=$(grep "pipewire test-speakers:" "$OSTREL_SYSTEM_ROOT/audiodg.log" | tail -1 | sed 's/.*pipewire test-speakers: //')

pw-loopback --capture-props='media.class=Audio/Sink node.name=bench-loopback' \
    --playback-props='target.object=test-speakers node.dont-reconnect=true' >/dev/null 2>&1 & loop=$!
pids+=("$loop")
sleep 2
loop_idle=$(measure "$loop")
loop_playing=$(measure "$loop" pw-play --target bench-loopback "$work/signal.wav")
kill "$loop"; wait "$loop" 2>/dev/null || true

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f×", a / b; else print "-" }'; }
echo "quantum $quantum, ${seconds} s per figure, CPU in ms per second"
echo "| system | idle | playing (one pw-play) |"
echo "|---|---|---|"
echo "| audiodg without a sound server | $alone_idle | - |"
echo "| audiodg beside PipeWire, nothing attached | $plain_idle | - |"
echo "| audiodg attached to the speakers (processing object) | $host_idle (after playing: $host_idle_after) | $host_playing ($(ratio "$host_playing" "$loop_playing") pw-loopback) |"
echo "| pw-loopback (plain copy) | $loop_idle | $loop_playing |"
echo "host's report: $report"
