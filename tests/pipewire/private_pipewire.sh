#!/usr/bin/env bash
# A private PipeWire server with WirePlumber in its own folder, for tests and measurements: no session
# bus, no real devices, two null sinks ("test-speakers", the default, and "test-second").
#
#   private_pipewire.sh start DIR [QUANTUM] [OWNER]
#                                             starts both (the graph runs at QUANTUM frames, default
#                                             1024, or below when asked), waits for the socket, the
#                                             sinks' ports and the default sink; prints the environment.
#                                             With OWNER (a pid), both are stopped when that process
#                                             ends without stopping them (a test that crashed).
#   private_pipewire.sh stop DIR              stops both by their pids
#   private_pipewire.sh env DIR               prints the environment to use (export lines)
set -euo pipefail

cmd=${1:?command}
dir=${2:?folder}
quantum=${3:-1024}
owner=${4:-}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

environment() {
    echo "export XDG_RUNTIME_DIR=$dir/run PIPEWIRE_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state"
}

use_environment() {
    export XDG_RUNTIME_DIR=$dir/run PIPEWIRE_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
    unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY PIPEWIRE_REMOTE
}

# True while pid runs; a zombie has finished (its reaper may be slow to collect it).
running() {
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

stop_pid() {
    local file=$1
    [ -f "$file" ] || return 0
    local pid
    pid=$(cat "$file")
    rm -f "$file"
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 150); do
        running "$pid" || return 0
        sleep 0.02
    done
    kill -KILL "$pid" 2>/dev/null || true
}

# Tries a probe until it succeeds, for 30 s at most in all (a loaded machine starts slowly).
wait_for() {
    local what=$1; shift
    local deadline=$((SECONDS + 30))
    while [ "$SECONDS" -lt "$deadline" ]; do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.05
    done
    echo "private_pipewire: timed out waiting for $what" >&2
    # What the server held at that moment, for the test's report.
    { echo "timed out waiting for $what; nodes and ports:"; timeout 2 pw-cli ls Node; timeout 2 pw-link -io; } \
        >>"$dir/start-timeout.log" 2>&1 || true
    return 1
}

# Each probe is bounded: a server or session manager that does not answer makes the start fail with
# the stage it stalled in, instead of hanging the test.
has_ports() {
    local ports
    ports=$(timeout 2 pw-link -i)
    grep -q '^test-speakers:playback_FR$' <<<"$ports" && grep -q '^test-second:playback_FR$' <<<"$ports"
}

has_default() {
    timeout 2 pw-metadata 0 default.audio.sink | grep -q 'test-speakers'
}

write_config() {
    mkdir -p "$dir/run" "$dir/state" "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d"
    chmod 700 "$dir/run"
    cat >"$dir/pipewire.conf" <<EOF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 44100 48000 96000 ]
    default.clock.quantum = $quantum
    default.clock.min-quantum = 32
    default.clock.max-quantum = $quantum
    support.dbus = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver node.group = pipewire.dummy
               priority.driver = 20000 } }
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Freewheel-Driver priority.driver = 19000
               node.group = pipewire.freewheel node.freewheel = true } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = "test-speakers" node.description = "Test Speakers"
               device.description = "Test Audio Adapter" media.class = Audio/Sink audio.position = [ FL FR ]
               monitor.channel-volumes = true object.linger = true node.driver = true
               priority.session = 1000 priority.driver = 1000 } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = "test-second" node.description = "Second Device"
               device.description = "Second Audio Adapter" media.class = Audio/Sink audio.position = [ FL FR ]
               monitor.channel-volumes = true object.linger = true node.driver = true
               priority.session = 900 priority.driver = 900 } }
]
EOF
    # WirePlumber without hardware monitors and without the portal (both want a session bus).
    cat >"$dir/config/wireplumber/main.lua.d/90-enable-all.lua" <<'EOF'
default_access.properties["enable-flatpak-portal"] = false
load_module("metadata")
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
EOF
    : >"$dir/config/wireplumber/bluetooth.lua.d/90-enable-all.lua"
}

start_server() {
    use_environment
    rm -f "$dir/run/pipewire-0" "$dir/run/pipewire-0.lock"
    setsid pipewire -c "$dir/pipewire.conf" >>"$dir/pipewire.log" 2>&1 </dev/null &
    echo $! >"$dir/pipewire.pid"
    wait_for "the PipeWire socket" test -S "$dir/run/pipewire-0"
    # The session manager configures the sinks' ports and chooses the default sink.
    setsid wireplumber >>"$dir/wireplumber.log" 2>&1 </dev/null &
    echo $! >"$dir/wireplumber.pid"
    wait_for "the sinks' ports" has_ports
    wait_for "the default sink" has_default
}

watch_owner() {
    [ -n "$owner" ] || return 0
    local self
    self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
    setsid bash -c '
        owner=$1 dir=$2 self=$3
        alive() { local s; s=$(awk "{print \$3}" "/proc/$1/stat" 2>/dev/null) && [ -n "$s" ] && [ "$s" != Z ]; }
        while alive "$owner" && [ -f "$dir/pipewire.pid" ]; do sleep 0.5; done
        [ -f "$dir/pipewire.pid" ] && "$self" stop "$dir"
    ' watcher "$owner" "$dir" "$self" >/dev/null 2>&1 </dev/null &
}

case "$cmd" in
    start)
        write_config
        start_server
        watch_owner
        environment
        ;;
    stop)
        stop_pid "$dir/wireplumber.pid"
        stop_pid "$dir/pipewire.pid"
        ;;
    env)
        environment
        ;;
    *)
        echo "usage: $0 start|stop|env DIR [QUANTUM]" >&2
        exit 2
        ;;
esac
