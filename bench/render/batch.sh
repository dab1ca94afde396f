#!/usr/bin/env bash
# A batch beside a shell loop of single renders: FILES generated test programmes of SECONDS each
# (defaults 20 and 60), rendered once one after the other by single runs and once as one batch with
# -j JOBS (default: the processor count), in a folder below TMPDIR (/dev/shm keeps the disk out of
# the figures). Prints the audio seconds per wall second of both and the batch's share of JOBS times
# the single-file speed.
#   bench/render/batch.sh build/release/bin [FILES] [SECONDS] [JOBS]
set -euo pipefail
bin="$(cd "$1" && pwd)"
files="${2:-20}"
seconds="${3:-60}"
jobs="${4:-$(nproc)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/single" "$work/batch"
for i in $(seq -w 1 "$files"); do
  "$bin/ostrel-render" --generate-test-signal --seconds "$seconds" "$work/in/track$i.wav" >/dev/null
done

now() { date +%s.%N; }
start="$(now)"
TIMEFORMAT='%U %S'
{ time (for f in "$work"/in/*.wav; do "$bin/ostrel-render" "$f" "$work/single/$(basename "$f")" >/dev/null; done); } \
  2>"$work/cpu"
single="$(awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }')"
cpu="$(awk '{ print $1 + $2 }' "$work/cpu")"

start="$(now)"
"$bin/ostrel-render" -j "$jobs" --output-dir "$work/batch" "$work/in" >/dev/null
batch="$(awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }')"

for f in "$work"/single/*.wav; do cmp -s "$f" "$work/batch/$(basename "$f")" || { echo "batch output differs: $f" >&2; exit 1; }; done
# A single render measures on threads beside the engine, so it uses more than one core: the batch is
# also set beside the processor count times the audio seconds per CPU second of the single renders.
awk -v audio=$((files * seconds)) -v single="$single" -v cpu="$cpu" -v batch="$batch" -v jobs="$jobs" 'BEGIN {
  printf "single renders, one after the other: %.2f s (%.2f s of CPU), %.0fx real time per file\n", single, cpu, audio / single
  printf "batch with -j %d: %.2f s, %.0fx real time, %.0f%% of %d x the single-file speed, %.0f%% of %d x its speed per CPU second\n",
         jobs, batch, audio / batch, 100 * single / batch / jobs, jobs, 100 * cpu / batch / jobs, jobs
}'
