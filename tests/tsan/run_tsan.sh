#!/usr/bin/env bash
# Builds the tests of the code that runs on more than one thread with
# ThreadSanitizer and runs them. Only those test programs are built and only
# their thread-related suites run, so the stage stays short on a small CI
# machine; the release and ASan stages run every test.
#   tests/tsan/run_tsan.sh [build|test]   (default: both, build first)
# Environment: RUVONEX_TSAN_BUILD (build dir, default build/tsan), JOBS.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD

STEP=${1:-all}
BUILD=${RUVONEX_TSAN_BUILD:-build/tsan}
JOBS=${JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}

# The test programs, and the suites in them that start threads. The HNSW
# graph's parallel build and background merges are left out: they hand work
# to TBB, whose uninstrumented library orders the hand-over where TSan cannot
# see it, so every read of what the caller prepared would be reported.
TARGETS=(
  scrivel_core_test scrivel_future_result_test scrivel_directory_test scrivel_store_test scrivel_reader_test
  scrivel_indexer_test text_test vector_store_test ruvo_test
)
SUITES=(
  Executor ThreadPool FutureResult FileWatcher WatchCallbackList Store IndexReaderTest IndexReaderBuilder Warming
  DeleteQueue OperationChannel 'SegmentUpdater[A-Za-z]*' 'MergeScheduler[A-Za-z]*' MergeSchedulingTest MergeTest
  IndexWriterTest IndexWriterStressTest
  TextIndex VectorStoreConcurrency RecordStore WalSyncer ScanCrew
)
pattern="^($(IFS='|'; echo "${SUITES[*]}"))\\."

# The libtsan of GCC 12 cannot map its shadow memory on kernels that
# randomise addresses with more bits than it expects; without randomisation
# it always can. Where the personality cannot be changed (some containers)
# the tests run as they are. The build runs the test programs too (to list
# their tests).
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi

# -O1 keeps the instrumented code fast enough for the stress tests (test
# programs whose own code does little work compile at -O0, as in the
# sanitizer build); warnings are the release build's job.
if [[ $STEP != test ]]; then
  # A ThreadSanitizer build compiles only the test files with threaded
  # suites (THREADED in the CMake lists); none of the suites above may live
  # in another.
  python3 tests/tsan/check_threaded.py "$pattern" "${TARGETS[@]}"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 \
    -DRUVONEX_TEST_OPTIMIZE=-O0 -DRUVONEX_HEAVY_TEST_OPTIMIZE= -DRUVONEX_WERROR=OFF -DRUVONEX_SANITIZE=thread \
    -DRUVONEX_TESTS=ON -DRUVONEX_PYTHON=OFF \
    -DRUVONEX_EXAMPLES=OFF >/dev/null
  "${no_aslr[@]}" cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}"
fi
[[ $STEP == build ]] && exit 0

# A report fails the test that caused it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan/suppressions.txt ${TSAN_OPTIONS:-}"
cd "$BUILD"
"${no_aslr[@]}" ctest --output-on-failure -j "$JOBS" -R "$pattern"
