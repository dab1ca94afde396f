#!/usr/bin/env bash
# Figures of the audio host's PipeWire endpoints on a private server (see
# tests/pipewire/private_pipewire.sh): for each quantum, the speakers' sink is attached with
# `OstrelProConfigurator attach --default --restart-audio`, three applications (pw-play) play a
# SECONDS-long test signal to the default sink at once, and the host's report gives the cycles and
# the glitches (underruns, cycles without input or output buffer); the host's CPU time per second of
# audio is set beside pw-loopback copying the same three applications to the same sink.
#
#   bench/pipewire/figures.sh BUILD_BIN_DIR [SECONDS] [QUANTA...]
set -euo pipefail
bin=$(cd "${1:?folder of the built programs}" && pwd)
seconds=${2:-60}
shift 2 || true
quanta=("$@")
[ ${#quanta[@]} -gt 0 ] || quanta=(512 1024 2048)
here=$(cd "$(dirname "$0")/../.." && pwd)
server=$here/tests/pipewire/private_pipewire.sh
work=$(mktemp -d /tmp/ostrel-pw-figures.XXXXXX)
trap 'for d in "$work"/pw-*; do "$server" stop "$d" >/dev/null 2>&1 || true; done; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
ticks=$(getconf CLK_TCK)

cpu_seconds() {  # user + system time of a process, in seconds
    awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"
}

"$bin/ostrel-render" --generate-test-signal --seconds "$seconds" "$work/signal.wav" >/dev/null

for q in "${quanta[@]}"; do
    pw=$work/pw-$q
    eval "$("$server" start "$pw" "$q" $$)"
    export OSTREL_SYSTEM_ROOT=$work/root-$q
    mkdir -p "$OSTREL_SYSTEM_ROOT"
    # A first start registers the sinks (the default sink becomes the default endpoint).
    "$bin/audiodg" >/dev/null 2>&1 & first=$!
    for _ in $(seq 100); do grep -q "default render endpoint: .*(Test Speakers)" "$OSTREL_SYSTEM_ROOT/audiodg.log" 2>/dev/null && break; sleep 0.05; done
    kill "$first"; wait "$first" || true
    "$bin/OstrelProConfigurator" attach --default --restart-audio >"$work/attach-$q.txt" 2>&1
    host=$(awk '{print $1; exit}' "$OSTREL_SYSTEM_ROOT/services/Audiosrv.pid")
    before=$(cpu_seconds "$host")
    players=()
    for i in 1 2 3; do pw-play "$work/signal.wav" & players+=($!); done
    wait "${players[@]}"
    after=$(cpu_seconds "$host")
    kill "$host"
    for _ in $(seq 100); do [ -d "/proc/$host" ] || break; sleep 0.05; done
    report=$(grep "pipewire test-speakers:" "$OSTREL_SYSTEM_ROOT/audiodg.log" | tail -1 | sed 's/.*pipewire test-speakers: //')
    echo "quantum $q: host CPU $(awk -v a="$after" -v b="$before" -v s="$seconds" 'BEGIN { printf "%.2f ms", (a - b) * 1000 / s }') per second of audio; $report"

    # The same three applications through pw-loopback's plain copy.
    pw-loopback --capture-props='media.class=Audio/Sink node.name=figures-loopback' \
        --playback-props='target.object=test-speakers node.dont-reconnect=true' >/dev/null 2>&1 & loop=$!
    sleep 1
    before=$(cpu_seconds "$loop")
    players=()
    for i in 1 2 3; do pw-play --target figures-loopback "$work/signal.wav" & players+=($!); done
    wait "${players[@]}"
    after=$(cpu_seconds "$loop")
    kill "$loop"; wait "$loop" 2>/dev/null || true
    echo "quantum $q: pw-loopback CPU $(awk -v a="$after" -v b="$before" -v s="$seconds" 'BEGIN { printf "%.2f ms", (a - b) * 1000 / s }') per second of audio"
    "$server" stop "$pw"
done
