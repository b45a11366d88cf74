#!/usr/bin/env bash
# The package as a stranger meets it: installs the libraries from BUILD_TREE into a fresh prefix,
# copies examples/ out of the tree and builds the example there with find_package, and again with
# pkg-config, then runs each build (the first on its default port, 8080; the second on the port
# its argument names), scrapes "/metrics" and checks the text with the Python client's parser
# and with promtool, which must find nothing in the example's own families. Runs inside a
# private network namespace (tools/in-netns), as it binds every address.
# Usage: package_test.sh SOURCE_DIR BUILD_TREE
set -euo pipefail
source_dir="$1"
build_tree="$2"
# shellcheck source=../tools/harness.sh
source "$source_dir/tools/harness.sh"
harness_begin package-test
harness_deadline 240

prefix="$work/prefix"
log="$work/build.log"
harness_show "$log" all
harness_bounded "the install" cmake --install "$build_tree" --prefix "$prefix" \
  --component development >"$log" 2>&1 || harness_fail "the install failed"
cp -r "$source_dir/examples" "$work/examples"

# Every installed header compiles on its own from the prefix alone, and one with a source file
# beside it in the tree (base/log.h, base/log.cc) has that file's object in its folder's
# library: a header whose definitions only the tree's own programs link is not installed.
headers_log="$work/headers.log"
harness_show "$headers_log" all
for header in "$prefix"/include/observed/*/*.h; do
  name=${header#"$prefix/include/observed/"}
  folder=${name%%/*}
  printf '#include "%s"\n' "$name" >"$work/header.cc"
  g++ -std=c++20 -fsyntax-only -I"$prefix/include/observed" "$work/header.cc" >>"$headers_log" 2>&1 ||
    harness_fail "the installed $name does not compile on its own"
  if [ -e "$source_dir/${name%.h}.cc" ] &&
    ! ar t "$prefix/lib/libobserved_$folder.a" | grep -qx "$(basename "${name%.h}").cc.o"; then
    harness_fail "the installed $name declares what libobserved_$folder.a does not define"
  fi
done

harness_bounded "the find_package build" cmake -S "$work/examples" -B "$work/cmake-build" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >>"$log" 2>&1 ||
  harness_fail "the example's CMake configuration failed"
harness_bounded "the find_package build" cmake --build "$work/cmake-build" --parallel 2 \
  >>"$log" 2>&1 || harness_fail "the example did not build with find_package"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
read -ra pc_flags <<<"$(pkg-config --cflags --libs observed)" ||
  harness_fail "pkg-config found no observed"
harness_bounded "the pkg-config build" g++ -std=c++20 -O2 -o "$work/example-pc" \
  "$work/examples/example.cc" "${pc_flags[@]}" >>"$log" 2>&1 ||
  harness_fail "the example did not build with pkg-config"

# Ready once a scrape shows a job counted.
job_counted() {
  curl -sf "http://127.0.0.1:$1/metrics" | grep -q '^example_jobs_total{queue="fast"} [1-9]'
}

check_scrape() {
  local name=$1 port=$2 text="$work/$1.txt" findings="$work/$1.promtool"
  harness_wait "$name" 10 job_counted "$port"
  harness_bounded "the scrape" curl -sf -o "$text" "http://127.0.0.1:$port/metrics" ||
    harness_fail "$name: the scrape failed"
  harness_show "$text" all
  # The parser names a counter's family without "_total".
  /usr/bin/python3 "$source_dir/examples/scrape_check.py" "$text" example_jobs:counter:1 \
    example_job_seconds:histogram process_cpu_seconds:counter \
    process_resident_memory_bytes:gauge || harness_fail "$name: the parser's check failed"
  # promtool exits 1 on any finding; the process block's fixed names keep theirs, the example's
  # own families must have none.
  promtool check metrics <"$text" >"$findings" 2>&1 || true
  harness_show "$findings" all
  if grep -q '^example_' "$findings"; then
    harness_fail "$name: promtool has findings in the example's families"
  fi
  echo "$name: scraped and checked"
}

harness_spawn example-cmake "$work/example-cmake.log" "$work/cmake-build/example"
check_scrape example-cmake 8080
harness_stop example-cmake 143  # the example ends by SIGTERM's default action

harness_spawn example-pc "$work/example-pc.log" "$work/example-pc" 9100
check_scrape example-pc 9100
harness_stop example-pc 143
