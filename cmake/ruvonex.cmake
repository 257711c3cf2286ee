# ruvonex_library(NAME SOURCES a.cc ... DEPS other ...)
#   One static library of the core. Headers are included from the repository
#   root ("src/distance/distance.h"); tests, benchmarks and the binding link
#   these libraries without Python.
function(ruvonex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;COMPILE_OPTIONS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${ARG_COMPILE_OPTIONS})
  endif()
  set_property(GLOBAL APPEND PROPERTY RUVONEX_CORE_COMPONENTS ${name})
endfunction()

# ruvonex_test(NAME SOURCES a_test.cc ... DEPS lib ...)
#   A GoogleTest executable registered with ctest.
function(ruvonex_test name)
  if(NOT RUVONEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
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
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY RUVONEX_FUZZ_TARGETS ${name})
endfunction()
