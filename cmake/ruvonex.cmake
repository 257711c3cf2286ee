# ruvonex_library(NAME SOURCES a.cc ... DEPS other ...)
#   One static library of the core. Headers are included from the repository
#   root ("src/distance/distance.h"); tests, benchmarks and the binding link
#   these libraries without Python.
# Precompiled headers: the standard headers that most files include, parsed
# once per build for the libraries and once (with GoogleTest) for the tests
# instead of once per unit. A precompiled header is only valid for units
# compiled with the same optimisation level and position-independence, so
# each kind has a donor target of its own whose header the others reuse.
set(RUVONEX_PCH_HEADERS
  <algorithm> <array> <atomic> <bit> <chrono> <cmath> <cstddef> <cstdint> <cstring> <functional>
  <limits> <map> <memory> <mutex> <optional> <set> <shared_mutex> <span> <stdexcept> <string>
  <string_view> <thread> <unordered_map> <utility> <variant> <vector>)

# Test programs. A test program is a link, a listing of its tests and at
# least one unit that parses the project headers it tests and, at -O0, emits
# its own copy of every inline function it uses; most folders' tests are
# small beside that. So the tests of the folders under scrivel/ form one
# program, scrivel_tests, and those under src/ another, database_tests:
# each folder still declares its tests with ruvonex_test, which adds them to
# its tree's group, and the groups are created once every folder has been
# read (ruvonex_test_groups, deferred to the end of the top-level list). The
# group's files are compiled in unity batches of RUVONEX_TEST_BATCH_SIZE in
# the order the folders are read, so neighbouring folders share units. A
# program stays on its own when it is marked HEAVY (it compiles at another
# optimisation level), when it has a main of its own (OWN_MAIN: the crash
# tests run their program as the writer they kill), or when it lies outside
# these two trees (the binding's tests embed the interpreter and take no
# precompiled header). A ThreadSanitizer build compiles only the THREADED
# files, few and heavy (the index writer's stress tests), in batches of five:
# its largest unit then holds no more than the largest test program's did.
if(RUVONEX_SANITIZE STREQUAL "thread")
  set(ruvonex_default_test_batch_size 5)
else()
  set(ruvonex_default_test_batch_size 16)
endif()
set(RUVONEX_TEST_BATCH_SIZE ${ruvonex_default_test_batch_size} CACHE STRING
    "Unity batch size of the grouped test programs")

# Test programs are compiled at RUVONEX_TEST_OPTIMIZE, after the build type's
# flags: the libraries they test keep the build's optimisation (the benchmarks
# measure a release build's), while the test code itself, most of what a
# build compiles, is quicker to compile at a lower level. A program marked
# HEAVY (its own code does so much of the work, in reference models, generated
# data or templates of the tested code instantiated in the test, that its
# tests would run longer unoptimised than its optimised compile takes) takes
# RUVONEX_HEAVY_TEST_OPTIMIZE instead, so that a build that compiles the other
# tests without optimisation keeps these quick to run.
# A release build compiles the other tests at -O0 and the heavy ones at -O1:
# measured on two cores, the light programs' compile at -O0 saves about
# seven times what their slower run costs (139 against 20 CPU-seconds).
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(ruvonex_default_test_optimize -O0)
  set(ruvonex_default_heavy_test_optimize -O1)
else()
  set(ruvonex_default_test_optimize "")
  set(ruvonex_default_heavy_test_optimize "")
endif()
set(RUVONEX_TEST_OPTIMIZE "${ruvonex_default_test_optimize}" CACHE STRING
    "Optimisation flag for the test programs (empty: the build type's)")
set(RUVONEX_HEAVY_TEST_OPTIMIZE "${ruvonex_default_heavy_test_optimize}" CACHE STRING
    "Optimisation flag for the test programs marked HEAVY (empty: the build type's)")
set(ruvonex_test_warning_options "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O1 warns about code it has only half analysed: copies inside
  # libstdc++'s own string moves said to overflow, a std::optional's value
  # said to be read uninitialised. The libraries keep these warnings at the
  # build's level, and the sanitizer build checks the tests' real accesses.
  set(ruvonex_test_warning_options -Wno-array-bounds -Wno-stringop-overflow -Wno-maybe-uninitialized)
endif()

if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  add_library(ruvonex_pch_library STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_donor.cc)
  target_compile_options(ruvonex_pch_library PRIVATE ${RUVONEX_COVERAGE_OPTIONS})
  target_precompile_headers(ruvonex_pch_library PRIVATE ${RUVONEX_PCH_HEADERS})
endif()

function(ruvonex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;COMPILE_OPTIONS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(TARGET ruvonex_pch_library)
    target_precompile_headers(${name} REUSE_FROM ruvonex_pch_library)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE ${RUVONEX_COVERAGE_OPTIONS})
  if(ARG_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${ARG_COMPILE_OPTIONS})
  endif()
  set_property(GLOBAL APPEND PROPERTY RUVONEX_CORE_COMPONENTS ${name})
endfunction()

# ruvonex_threaded_filter(OUT a_test.cc ...)
#   Sets OUT to a GoogleTest filter that matches every test of the suites the
#   given sources (relative to the current folder, or absolute) define, also
#   where the suite is parameterised or typed ("Prefix/Suite.Name/0",
#   "Suite/0.Name"). The suites are read from the sources when CMake
#   configures, so a change to one of them configures again.
function(ruvonex_threaded_filter out)
  set(patterns "")
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} text)
    string(REGEX MATCHALL "(^|\n)[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t\n]*[A-Za-z0-9_]+"
           heads "${text}")
    if(NOT heads)
      message(FATAL_ERROR "${source} is marked THREADED but defines no test")
    endif()
    foreach(head IN LISTS heads)
      string(REGEX REPLACE ".*\\([ \t\n]*" "" suite "${head}")
      list(APPEND patterns "${suite}.*" "*/${suite}.*" "${suite}/*" "*/${suite}/*")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# ruvonex_test(NAME [HEAVY] [OWN_MAIN] SOURCES a_test.cc ... [THREADED b_test.cc ...] DEPS lib ...)
#   The GoogleTest tests of one folder, registered with ctest: NAME's sources
#   join its tree's test program (scrivel_tests or database_tests, see
#   above), or form a program NAME of their own where HEAVY, OWN_MAIN or the
#   folder says so. THREADED names the sources (some of SOURCES) whose
#   suites start threads: their tests carry the ctest label "threaded",
#   which the ThreadSanitizer stage runs (tests/tsan/run_tsan.sh), and a
#   ThreadSanitizer build compiles only those files (a folder without them
#   adds nothing to its group there). A program with such files is also part
#   of the target ruvonex_threaded_tests. A suite of a THREADED file is
#   labelled wherever in its program it is defined, so it keeps all of its
#   tests in that file (tests/tsan/check_threaded.py).
function(ruvonex_test name)
  if(NOT RUVONEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "HEAVY;OWN_MAIN" "" "SOURCES;THREADED;DEPS" ${ARGN})
  foreach(source IN LISTS ARG_THREADED)
    if(NOT source IN_LIST ARG_SOURCES)
      message(FATAL_ERROR "${name}: THREADED ${source} is not one of its SOURCES")
    endif()
  endforeach()
  set(group "")
  if(NOT ARG_HEAVY AND NOT ARG_OWN_MAIN)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(folder MATCHES "^scrivel(/|$)")
      set(group scrivel_tests)
    elseif(folder MATCHES "^src(/|$)")
      set(group database_tests)
    endif()
  endif()
  if(NOT group)
    set_property(GLOBAL PROPERTY RUVONEX_TEST_PROGRAM_${name} ${name})
    set(heavy "")
    if(ARG_HEAVY)
      set(heavy HEAVY)
    endif()
    ruvonex_test_program(${name} ${heavy} SOURCES ${ARG_SOURCES} THREADED ${ARG_THREADED} DEPS ${ARG_DEPS})
    return()
  endif()
  set_property(GLOBAL PROPERTY RUVONEX_TEST_PROGRAM_${name} ${group})
  if(RUVONEX_SANITIZE STREQUAL "thread" AND NOT ARG_THREADED)
    return()
  endif()
  get_property(groups GLOBAL PROPERTY RUVONEX_TEST_GROUPS)
  if(NOT groups)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL ruvonex_test_groups)
  endif()
  if(NOT group IN_LIST groups)
    set_property(GLOBAL APPEND PROPERTY RUVONEX_TEST_GROUPS ${group})
  endif()
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  list(TRANSFORM ARG_THREADED PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_property(GLOBAL APPEND PROPERTY RUVONEX_TEST_GROUP_${group}_SOURCES ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY RUVONEX_TEST_GROUP_${group}_THREADED ${ARG_THREADED})
  set_property(GLOBAL APPEND PROPERTY RUVONEX_TEST_GROUP_${group}_DEPS ${ARG_DEPS})
endfunction()

# ruvonex_test_definitions(NAME DEFINITION ...)
#   Compile definitions for the tests that ruvonex_test(NAME ...) declared;
#   they hold for the whole program those tests are part of.
function(ruvonex_test_definitions name)
  get_property(program GLOBAL PROPERTY RUVONEX_TEST_PROGRAM_${name})
  if(NOT program)
    return()
  endif()
  if(TARGET ${program})
    target_compile_definitions(${program} PRIVATE ${ARGN})
  else()
    set_property(GLOBAL APPEND PROPERTY RUVONEX_TEST_GROUP_${program}_DEFINITIONS ${ARGN})
  endif()
endfunction()

# Creates the grouped test programs from what the folders' ruvonex_test calls
# collected; runs at the end of the top-level CMakeLists.txt.
function(ruvonex_test_groups)
  get_property(groups GLOBAL PROPERTY RUVONEX_TEST_GROUPS)
  foreach(group IN LISTS groups)
    foreach(part SOURCES THREADED DEPS DEFINITIONS)
      get_property(${part} GLOBAL PROPERTY RUVONEX_TEST_GROUP_${group}_${part})
    endforeach()
    list(REMOVE_DUPLICATES DEPS)
    ruvonex_test_program(${group} SOURCES ${SOURCES} THREADED ${THREADED} DEPS ${DEPS})
    set_target_properties(${group} PROPERTIES UNITY_BUILD_BATCH_SIZE ${RUVONEX_TEST_BATCH_SIZE})
    if(DEFINITIONS)
      target_compile_definitions(${group} PRIVATE ${DEFINITIONS})
    endif()
  endforeach()
endfunction()

# ruvonex_test_program(NAME [HEAVY] SOURCES a_test.cc ... [THREADED b_test.cc ...] DEPS lib ...)
#   One GoogleTest executable and its ctest registration (see ruvonex_test).
function(ruvonex_test_program name)
  cmake_parse_arguments(ARG "HEAVY" "" "SOURCES;THREADED;DEPS" ${ARGN})
  if(ARG_THREADED AND RUVONEX_SANITIZE STREQUAL "thread")
    set(ARG_SOURCES ${ARG_THREADED})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  if(ARG_THREADED)
    # Two listings of one program: the threaded suites with their label, and
    # the rest. In a ThreadSanitizer build the rest must be empty; a test
    # found there lives in a THREADED file but escaped the filter, and
    # tests/tsan/run_tsan.sh fails on it.
    ruvonex_threaded_filter(threaded ${ARG_THREADED})
    gtest_discover_tests(${name} TEST_FILTER "${threaded}" DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600 LABELS threaded)
    gtest_discover_tests(${name} TEST_FILTER "-${threaded}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
    if(NOT TARGET ruvonex_threaded_tests)
      add_custom_target(ruvonex_threaded_tests)
    endif()
    add_dependencies(ruvonex_threaded_tests ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
  set(optimize "${RUVONEX_TEST_OPTIMIZE}")
  set(donor ruvonex_pch_test)
  if(ARG_HEAVY AND NOT RUVONEX_HEAVY_TEST_OPTIMIZE STREQUAL RUVONEX_TEST_OPTIMIZE)
    set(optimize "${RUVONEX_HEAVY_TEST_OPTIMIZE}")
    set(donor ruvonex_pch_heavy_test)
  endif()
  if(optimize)
    target_compile_options(${name} PRIVATE ${optimize} ${ruvonex_test_warning_options})
  endif()
  if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    if(NOT TARGET ${donor})
      # An executable, so that its header is compiled position-independent
      # for executables as the tests are.
      add_executable(${donor} ${PROJECT_SOURCE_DIR}/cmake/pch_donor.cc)
      target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
      if(optimize)
        target_compile_options(${donor} PRIVATE ${optimize})
      endif()
      target_precompile_headers(${donor} PRIVATE ${RUVONEX_PCH_HEADERS} <gtest/gtest.h>)
    endif()
    target_precompile_headers(${name} REUSE_FROM ${donor})
  endif()
endfunction()

# ruvonex_fuzz(NAME SOURCES a_fuzz.cc ... DEPS lib ...)
#   A libFuzzer target, built only with -DRUVONEX_FUZZ=ON (clang++); its source
#   defines LLVMFuzzerTestOneInput. tests/fuzz/run_fuzzers.sh builds and runs
#   every one of them for a bounded time.
function(ruvonex_fuzz name)
  if(NOT RUVONEX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${RUVONEX_COVERAGE_OPTIONS})
  if(TARGET ruvonex_pch_library)
    # Compiled position-independent as the libraries are (not for an
    # executable, which links them all the same), so that the target reuses
    # the libraries' precompiled header, also built with the coverage
    # options: a quarter of its compile.
    target_compile_options(${name} PRIVATE -fPIC)
    target_precompile_headers(${name} REUSE_FROM ruvonex_pch_library)
  endif()
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY RUVONEX_FUZZ_TARGETS ${name})
endfunction()
