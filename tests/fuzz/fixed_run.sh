#!/bin/sh
# fixed_run.sh LIST FOUND INPUT_DIR... -- FUZZER [OPTION...]: one fuzz test's
# fixed run. FUZZER reads the files of every INPUT_DIR as its seed inputs,
# named in LIST in the order of their paths, and writes what it adds to
# FOUND, its only corpus directory. libFuzzer reads a corpus directory in the
# order the file system lists it, which differs between machines, and sorts
# what it read by size only, so inputs of one size would otherwise run in
# another order elsewhere, and the search with them.
set -eu
usage() {
    echo "usage: $0 LIST FOUND INPUT_DIR... -- FUZZER [OPTION...]" >&2
    exit 2
}
[ $# -ge 4 ] || usage
list=$1 found=$2
shift 2
: > "$list"
separator=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    find "$1" -type f | LC_ALL=C sort > "$list.files"
    while IFS= read -r file; do
        case $file in
        *,*)
            echo "$0: an input's path holds a comma: $file" >&2
            exit 2
            ;;
        esac
        printf '%s%s' "$separator" "$file" >> "$list"
        separator=,
    done < "$list.files"
    rm -f "$list.files"
    shift
done
[ $# -ge 2 ] || usage
shift
exec "$@" -seed_inputs=@"$list" "$found"
