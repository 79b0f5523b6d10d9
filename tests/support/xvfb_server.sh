#!/bin/sh
# One X server for a whole test run, for the tests that open a GLX context.
#   xvfb_server.sh start <Xvfb program> <state directory>
#   xvfb_server.sh stop <state directory>
# start lets Xvfb pick a free display number, waits until it accepts
# clients, and writes the display name (":N") to <state directory>/display
# and the server's process id to <state directory>/pid; stop ends that
# server. An empty program name (Xvfb was not found) fails at once.
set -eu

start() {
    program=$1
    state=$2
    if [ -z "$program" ] || [ ! -x "$program" ]; then
        echo "Xvfb was not found at configure time; install it (scripts/install-deps)" >&2
        exit 1
    fi
    mkdir -p "$state"
    [ -f "$state/pid" ] && stop "$state"
    rm -f "$state/display" "$state/number"
    # Own session, and no descriptor of the test's: CTest waits for the
    # test's output pipes, which a server still holding them would keep open.
    setsid "$program" -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset \
        3>"$state/number" </dev/null >"$state/xvfb.log" 2>&1 &
    echo $! >"$state/pid"
    tries=0
    while [ "$tries" -lt 200 ]; do
        if grep -q '^[0-9][0-9]*$' "$state/number" 2>/dev/null; then
            printf ':%s\n' "$(cat "$state/number")" >"$state/display"
            echo "Xvfb $(cat "$state/display") (pid $(cat "$state/pid"))"
            exit 0
        fi
        if ! kill -0 "$(cat "$state/pid")" 2>/dev/null; then
            echo "Xvfb ended before it accepted clients:" >&2
            cat "$state/xvfb.log" >&2
            rm -f "$state/pid"
            exit 1
        fi
        sleep 0.05
        tries=$((tries + 1))
    done
    echo "Xvfb did not answer within 10 s" >&2
    stop "$state"
    exit 1
}

stop() {
    state=$1
    [ -f "$state/pid" ] || return 0
    pid=$(cat "$state/pid")
    rm -f "$state/pid" "$state/display"
    kill "$pid" 2>/dev/null || return 0
    tries=0
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 100 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
}

case "${1:-}" in
start) start "${2:-}" "${3:?state directory}" ;;
stop) stop "${2:?state directory}" ;;
*)
    echo "usage: $0 start <Xvfb> <state directory> | stop <state directory>" >&2
    exit 2
    ;;
esac
