#!/usr/bin/env bash
# Builds every libFuzzer target (ruvonex_fuzz in the CMake lists) with clang++
# and runs each for a bounded time. Any crash, sanitizer report, leak or
# escaped exception fails the run; the input that caused it is kept under
# <build>/artifacts/.
#   tests/fuzz/run_fuzzers.sh [SECONDS_PER_TARGET]   (default 20)
# Environment: RUVONEX_FUZZ_BUILD (build dir, default build/fuzz), JOBS.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD

SECONDS_PER_TARGET=${1:-20}
BUILD=${RUVONEX_FUZZ_BUILD:-build/fuzz}
JOBS=${JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}

# A build folder already configured for fuzzing (./dev test's sanitizer
# build) keeps its settings; any other is configured for the targets alone.
if ! grep -qx 'RUVONEX_FUZZ:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DRUVONEX_FUZZ=ON -DRUVONEX_TESTS=OFF -DRUVONEX_PYTHON=OFF -DRUVONEX_EXAMPLES=OFF >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target ruvonex_fuzzers

mapfile -t targets < <(grep -v '^$' "$BUILD/fuzz_targets.txt")
mkdir -p "$BUILD/artifacts"

# fuzz_one EXE: runs one target for its full time; its report goes to
# <build>/<name>.log and its summary to <build>/<name>.summary, which the
# loop below prints in the targets' order.
fuzz_one() {
  local exe=$1 name corpus
  name=$(basename "$exe")
  corpus="$BUILD/corpus/$name"
  mkdir -p "$corpus"
  {
    printf '\n== fuzzing %s for %ss\n' "$name" "$SECONDS_PER_TARGET"
    if "$exe" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
         -artifact_prefix="$BUILD/artifacts/$name-" -print_final_stats=1 "$corpus" 2>"$BUILD/$name.log"; then
      grep -E '^stat::number_of_executed_units' "$BUILD/$name.log" || true
    else
      tail -n 40 "$BUILD/$name.log"
      echo "FUZZ TARGET FAILED: $name"
    fi
  } >"$BUILD/$name.summary" 2>&1
}

# Each target runs single-threaded for the same time; JOBS of them run side
# by side, so a machine with more cores finishes sooner without any target
# being fuzzed for less.
running=0
for exe in "${targets[@]}"; do
  if ((running >= JOBS)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$exe" &
  running=$((running + 1))
done
wait

failed=()
for exe in "${targets[@]}"; do
  name=$(basename "$exe")
  cat "$BUILD/$name.summary"
  if grep -q '^FUZZ TARGET FAILED: ' "$BUILD/$name.summary"; then failed+=("$name"); fi
done

if ((${#failed[@]})); then
  printf '\nfuzz targets that failed: %s\n' "${failed[*]}"
  exit 1
fi
printf '\nall %d fuzz targets ran clean\n' "${#targets[@]}"
