#!/usr/bin/env bash
# Builds the tests of the code that runs on more than one thread with
# ThreadSanitizer and runs them. Only those test programs are built, and of
# them only the files with thread-related suites, so the stage stays short on
# a small CI machine; the release and ASan stages run every test.
#   tests/tsan/run_tsan.sh [build|test]   (default: both, build first)
# Environment: RUVONEX_TSAN_BUILD (build dir, default build/tsan), JOBS.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD

STEP=${1:-all}
BUILD=${RUVONEX_TSAN_BUILD:-build/tsan}
JOBS=${JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}

# The tests run are those labelled "threaded": the tests of the files that a
# ruvonex_test lists under THREADED (cmake/ruvonex.cmake); the target
# ruvonex_threaded_tests builds their programs. The HNSW graph's parallel
# build and background merges have no THREADED files: they hand work to TBB,
# whose uninstrumented library orders the hand-over where TSan cannot see
# it, so every read of what the caller prepared would be reported.
LABEL=threaded

# The ThreadSanitizer runtimes of GCC 12 and clang 14 cannot map their shadow
# memory on kernels that randomise addresses with more bits than they
# expect; without randomisation
# it always can. Where the personality cannot be changed (some containers)
# the tests run as they are. The build runs the test programs too (to list
# their tests).
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi

# -O1 keeps the instrumented code fast enough for the stress tests (test
# programs whose own code does little work compile at -O0, as in the
# sanitizer build); warnings are the release build's job. clang, as for the
# sanitizer build: it compiles these instrumented units a little quicker
# than GCC, and its runtime runs the threaded tests about a third faster.
if [[ $STEP != test ]]; then
  # A ThreadSanitizer build compiles only the THREADED files of a test
  # program; a suite must keep all its tests in such a file.
  python3 tests/tsan/check_threaded.py
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 \
    -DRUVONEX_TEST_OPTIMIZE=-O0 -DRUVONEX_HEAVY_TEST_OPTIMIZE= -DRUVONEX_WERROR=OFF -DRUVONEX_SANITIZE=thread \
    -DRUVONEX_TESTS=ON -DRUVONEX_PYTHON=OFF \
    -DRUVONEX_EXAMPLES=OFF >/dev/null
  "${no_aslr[@]}" cmake --build "$BUILD" -j "$JOBS" --target ruvonex_threaded_tests
fi

# Every test this build compiled comes from a THREADED file, so each must
# carry the label; one without it escaped the suite names that
# cmake/ruvonex.cmake read from its file and would silently not run. (The
# programs this build leaves out are listed as <program>_NOT_BUILT; a
# folder without THREADED files adds nothing to its group's program here.)
unlabelled=$(cd "$BUILD" && ctest -N -LE "^$LABEL\$" | sed -n 's/^ *Test *#[0-9]*: //p' | grep -v '_NOT_BUILT$' || true)
if [[ -n $unlabelled ]]; then
  echo "tests compiled from THREADED files but not labelled \"$LABEL\" (cmake/ruvonex.cmake):" >&2
  echo "$unlabelled" >&2
  exit 1
fi
[[ $STEP == build ]] && exit 0

# A report fails the test that caused it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan/suppressions.txt ${TSAN_OPTIONS:-}"
cd "$BUILD"
"${no_aslr[@]}" ctest --output-on-failure --no-tests=error -j "$JOBS" -L "^$LABEL\$"
