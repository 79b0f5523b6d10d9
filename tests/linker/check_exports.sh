#!/usr/bin/env bash
# The linker library exports the listed interface functions and nothing else.
set -eu
library=$1
expected=$2
actual=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort)
want=$(sort "$expected")
if [ "$actual" != "$want" ]; then
  echo "exports of $library differ:"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
