#!/bin/sh
# search.sh FUZZERS SEED_WRITER OUT SECONDS JOBS TARGET...: the open-ended
# search behind `make fuzz`. Runs every TARGET (a fuzzer in FUZZERS) at
# once for SECONDS, from random seeds, with JOBS fuzzing processes shared
# among them (libFuzzer's fork mode, at least one each), over
#   OUT/corpus/<target>      the target's corpus, kept from run to run and
#                            read by no test; new inputs go here
#   OUT/seeds/<target>       the seeds, written afresh by SEED_WRITER
#   regressions/<target>     the committed regression inputs, if any
# A crash, leak, timeout or running out of memory does not stop a target:
# each input that caused one is kept in OUT/artifacts/<target>/ (emptied at
# the start of every run) and the search goes on. Each target's output is
# in OUT/logs/<target>.log. fuzz_gl_engine_binary draws under an Xvfb of
# this run's own (tests/support/xvfb_server.sh, state in OUT/xvfb). Exits 1
# when anything was found or a target could not run.
set -eu
if [ $# -lt 6 ]; then
    echo "usage: $0 FUZZERS SEED_WRITER OUT SECONDS JOBS TARGET..." >&2
    exit 2
fi
fuzzers=$1 writer=$2 out=$3 seconds=$4 jobs=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)
regressions=$here/regressions
xvfb_server=$here/../support/xvfb_server.sh
for target in "$@"; do
    if [ ! -x "$fuzzers/$target" ]; then
        echo "no fuzzer $fuzzers/$target" >&2
        exit 2
    fi
done
# Each target runs in a folder of its own, so every path is made absolute.
fuzzers=$(cd "$fuzzers" && pwd)
writer=$(cd "$(dirname "$writer")" && pwd)/$(basename "$writer")
mkdir -p "$out"
out=$(cd "$out" && pwd)
mkdir -p "$out/logs"

# The seed writer fills a folder per fuzzer it knows, each of which must exist.
rm -rf "$out/seeds"
for fuzzer in "$fuzzers"/fuzz_*; do
    [ -f "$fuzzer" ] && [ -x "$fuzzer" ] && mkdir -p "$out/seeds/$(basename "$fuzzer")"
done
if ! "$writer" "$out/seeds" >"$out/logs/seeds.log" 2>&1; then
    cat "$out/logs/seeds.log" >&2
    echo "the seeds could not be written" >&2
    exit 1
fi

stop_xvfb() { :; }
for target in "$@"; do
    if [ "$target" = fuzz_gl_engine_binary ]; then
        sh "$xvfb_server" start "$(command -v Xvfb || true)" "$out/xvfb"
        stop_xvfb() { sh "$xvfb_server" stop "$out/xvfb"; }
        export KORVALITH_XVFB_DISPLAY_FILE="$out/xvfb/display"
    fi
done
trap 'stop_xvfb' EXIT
trap 'exit 130' INT TERM

# run_target TARGET FORKS: one target's search; its exit status goes to
# OUT/logs/TARGET.status.
run_target() {
    target=$1 forks=$2
    rm -rf "$out/artifacts/$target" "$out/work/$target"
    mkdir -p "$out/corpus/$target" "$out/artifacts/$target" "$out/work/$target"
    set -- "$out/corpus/$target" "$out/seeds/$target"
    [ -d "$regressions/$target" ] && set -- "$@" "$regressions/$target"
    options=
    [ "$target" = fuzz_gl_engine_binary ] && options=intercept_tls_get_addr=0
    status=0
    (cd "$out/work/$target" && ASAN_OPTIONS=$options exec "$fuzzers/$target" -fork="$forks" \
        -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" -timeout=60 \
        -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/$target/" -print_final_stats=1 "$@") \
        >"$out/logs/$target.log" 2>&1 || status=$?
    echo "$status" >"$out/logs/$target.status"
}

count=$#
share=$((jobs / count))
extra=$((jobs % count))
echo "fuzzing $count targets for $seconds s with $jobs processes; corpora in $out/corpus"
index=0
for target in "$@"; do
    forks=$share
    [ "$index" -lt "$extra" ] && forks=$((forks + 1))
    [ "$forks" -lt 1 ] && forks=1
    run_target "$target" "$forks" &
    index=$((index + 1))
done
wait

result=0
for target in "$@"; do
    status=$(cat "$out/logs/$target.status" 2>/dev/null || echo "?")
    inputs=$(ls "$out/corpus/$target" | wc -l)
    found=$(ls "$out/artifacts/$target" | wc -l)
    echo "$target: exit $status, corpus $inputs inputs, $found found"
    # The same fault often leaves many inputs: the first few name it.
    for artefact in $(ls "$out/artifacts/$target" | head -n 5); do
        echo "    $out/artifacts/$target/$artefact"
    done
    [ "$found" -gt 5 ] && echo "    and $((found - 5)) more"
    if [ "$found" -gt 0 ]; then
        result=1
    elif [ "$status" != 0 ]; then
        echo "    the run failed without an input to show: see $out/logs/$target.log"
        result=1
    fi
done
exit $result
