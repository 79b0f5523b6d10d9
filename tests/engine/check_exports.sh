#!/usr/bin/env bash
# Every engine library exports exactly the interface functions: the CPU
# engine the listed ones, each GPU engine those and the worker-thread join.
set -eu
dir=$1
expected=$2
status=0
for lib in sse2 ogl3 vk; do
  file="$dir/libkorvalith_${lib}_blend.so"
  actual=$(nm -D --defined-only "$file" | awk '$2 == "T" { print $3 }' | sort)
  want=$(sort "$expected")
  if [ "$lib" != sse2 ]; then
    want=$(printf '%s\nkorvalithContextJoinChildrenThread\n' "$want" | sort)
  fi
  if [ "$actual" != "$want" ]; then
    echo "exports of $file differ:"
    diff <(echo "$want") <(echo "$actual") 2>/dev/null || { echo "want:"; echo "$want"; echo "got:"; echo "$actual"; }
    status=1
  fi
  all=$(nm -D --defined-only "$file" | awk '{ print $3 }' | grep -v '^korvalith' || true)
  if [ -n "$all" ]; then
    echo "$file exports more than its interface: $all"
    status=1
  fi
done
exit $status
