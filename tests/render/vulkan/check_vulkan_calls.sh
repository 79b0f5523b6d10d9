#!/usr/bin/env bash
# Every Vulkan entry point the backend calls goes through volk's global
# pointers, so each shows as an undefined vk* symbol of the backend's
# objects (volk's own object defines them). Checks that the set equals the
# list beside this script, and that no listed name is a core Vulkan 1.2 or
# 1.3 function: the instance is 1.1, where those give null pointers (the
# extension's name, such as vkWaitSemaphoresKHR, is the one to call).
set -eu
archive=$1
expected=$2
core_header=$3
status=0

called=$(nm -A -u "$archive" | grep -v 'volk_loader' | awk '{ print $NF }' | grep '^vk' | sort -u)
want=$(grep -v '^#' "$expected" | grep . | sort -u)
if [ "$called" != "$want" ]; then
  echo "the backend's Vulkan calls differ from $expected (< listed, > called):"
  diff <(echo "$want") <(echo "$called") || true
  status=1
fi

newer_core=$(awk '/^#define VK_VERSION_1_2 1/ { inside = 1 } /^#define VK_KHR_surface 1/ { inside = 0 }
  inside && match($0, /VKAPI_CALL vk[A-Za-z0-9]+\(/) { print substr($0, RSTART + 11, RLENGTH - 12) }' "$core_header" | sort -u)
if [ -z "$newer_core" ]; then
  echo "no core 1.2 or 1.3 function found in $core_header"
  status=1
fi
misuse=$(comm -12 <(echo "$called") <(echo "$newer_core"))
if [ -n "$misuse" ]; then
  echo "core 1.2 or 1.3 functions called on a 1.1 instance:"
  echo "$misuse"
  status=1
fi
exit $status
