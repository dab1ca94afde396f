#!/usr/bin/env bash
# Period lateness of the audio host with three clients: starts audiodg in a temporary system root,
# plays the test programme from three ostrel-play clients to the null endpoint for SECONDS (default
# 60), stops the host and prints its figures for that endpoint (median, p99 and worst lateness of
# its periods, device underruns, stream periods short of data).
# usage: bench/audio_host/lateness.sh [BIN_DIR] [SECONDS]
set -euo pipefail
bin=${1:-build/release/bin}
seconds=${2:-60}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export OSTREL_SYSTEM_ROOT=$root
"$bin/audiodg" 2>/dev/null &
host=$!
for _ in $(seq 100); do [ -S "$root/audiodg.sock" ] && break; sleep 0.05; done
null=$(grep -o 'endpoint {[^}]*} (Null Output) active' "$root/audiodg.log" | grep -o '{[^}]*}')
pids=()
for _ in 1 2 3; do
  "$bin/ostrel-play" --endpoint "$null" --program --loop --seconds "$seconds" >/dev/null &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
kill -TERM "$host"
wait "$host" || true
grep "$null (Null Output): " "$root/audiodg.log" | sed 's/.*(Null Output): //'
grep -E 'scheduling' "$root/audiodg.log" | head -1 | sed 's/.*}: //'
