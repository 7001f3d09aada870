#!/usr/bin/env bash
# Prints the libFuzzer arguments of one target beyond its corpus folder: its
# -max_len, large enough for inputs past messim's bounds (a batch nested too
# deep, a request over the size limit, thousands of parameters), and a
# folder of seeds at those bounds, written under WORK_DIR.
#   messim/fuzz/fuzz_args.sh TARGET WORK_DIR
set -eu
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
target=$1 seeds="$2/seeds/$1"
case "$target" in
    fuzz_batch) max_len=65536 ;;
    fuzz_packet | fuzz_session) max_len=131072 ;;
    *) exit 0 ;;
esac
rm -rf "$seeds"
python3 "$here/seeds.py" "$target" "$seeds"
echo "-max_len=$max_len $seeds"
