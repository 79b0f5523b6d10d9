#!/bin/sh
# check_fuzz_glsl_texts.sh FUZZER GLSLANG TEXTS DIRECTORY...: runs the
# shader fuzzer once over the inputs in the directories with their OpenGL
# texts written to TEXTS, then checks them with glslangValidator in
# batches. Fails when the validator is missing or refuses a text.
set -e
fuzzer=$1 glslang=$2 texts=$3
shift 3
if [ -z "$glslang" ] || [ ! -x "$glslang" ]; then
    echo "glslangValidator was not found when the tests were configured" >&2
    exit 1
fi
rm -rf "$texts"
mkdir -p "$texts"
KORVALITH_GLSL_TEXTS=$texts "$fuzzer" -runs=0 "$@" >/dev/null 2>&1
count=$(ls "$texts" | wc -l)
echo "$count texts"
cd "$texts"
failed=$(ls | xargs -n 300 "$glslang" 2>&1 | grep -v '^[0-9]*\.frag$' || true)
if [ -n "$failed" ]; then
    echo "$failed" | head -40
    exit 1
fi
