#!/usr/bin/env bash
# The tree as part of another project: examples/subproject (which has a target named `base` of
# its own) takes the tree with add_subdirectory and again with FetchContent, builds, and runs its
# checks. Usage: subproject_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
for way in subdirectory fetch; do
  fetch=OFF
  [ "$way" = fetch ] && fetch=ON
  build="$work/$way"
  if ! cmake -S "$source_dir/examples/subproject" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DOBSERVED_SOURCE_DIR="$source_dir" -DOBSERVED_FETCH="$fetch" >"$work/$way.log" 2>&1 ||
    ! cmake --build "$build" --parallel 2 >>"$work/$way.log" 2>&1; then
    echo "subproject_test: the consumer did not build with $way; its log:" >&2
    cat "$work/$way.log" >&2
    exit 1
  fi
  if ! "$build/subproject_consumer"; then
    echo "subproject_test: the consumer's checks failed with $way" >&2
    exit 1
  fi
  echo "subproject_test: $way: built and checked"
done
