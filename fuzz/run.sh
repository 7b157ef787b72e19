#!/usr/bin/env bash
# Builds the fuzz targets (clang 16, libFuzzer, address and undefined-behaviour sanitizers) and runs each
# for SECONDS over its committed seeds, JOBS targets at a time. Prints each target's executions and
# fails on any crash, leak, time-out or out-of-memory; the input that caused it is kept in the build
# folder and its report in the target's log there.
#   fuzz/run.sh [SECONDS] [BUILD_DIR]     (defaults: 20, build-fuzz)
#   fuzz/run.sh build [BUILD_DIR]         (only builds the targets)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${2:-build-fuzz}
jobs=${JOBS:-$(nproc)}
export CCACHE_SLOPPINESS=time_macros
# Every memory error is still caught; what is left out is the 0xbe fill of new blocks and all but the top
# frame of where a block was made or freed, which together took over half of the time of an input.
# To see the whole stacks of a fault, run the kept input again with ASAN_OPTIONS= (empty).
export ASAN_OPTIONS=${ASAN_OPTIONS-max_malloc_fill_size=0:malloc_context_size=1}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 >/dev/null
fi
cmake --build "$build" -j "$jobs"
[ "$seconds" = build ] && exit 0

targets=()
for source in fuzz/targets/*.cpp; do
  targets+=("$(basename "$source" .cpp)")
done

# A target's own flags. The ignore rules: each line of the input is a rule, each compiled on its own (a
# few hundred microseconds under the sanitizers), so libFuzzer's default of 4,096 bytes makes a single input
# up to two thousand compilations; a kilobyte still holds a hundred rules and the paths asked about.
target_flags() {
  case $1 in
    fuzz_ignore) echo -max_len=1024 ;;
  esac
}

run_one() {
  local target=$1 work="$build/corpus/$1"
  mkdir -p "$work" "$build/artifacts"
  # New inputs go to the work folder; the committed seeds stay as they are. -timeout: one input
  # taking that long is a hang; -rss_limit_mb: the memory a reader may take.
  # shellcheck disable=SC2046
  if "$build/$target" $(target_flags "$target") -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" "$work" "fuzz/corpus/$target" >"$build/$target.log" 2>&1; then
    echo "$target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$target.log" | grep -o '[0-9]*$') executions, no fault"
  else
    echo "$target: FAULT, see $build/$target.log"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$build/$target.log" | head -5
    return 1
  fi
}
export -f run_one target_flags
export build seconds

start=$(date +%s)
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $(($(date +%s) - start)) s in all"
exit $status
