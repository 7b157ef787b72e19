# norvane_test_program(TARGET)
#   The compile settings of a test program's own units: in Release they compile at -O1, which costs much
#   less to compile than -O2 and runs the tests as fast. The libraries they test, and the benchmarks,
#   stay at -O2.
function(norvane_test_program target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

# norvane_library(NAME DIR [FOLDER sub] [DEPS ...] [TEST_DEPS ...] [PCH ...] [TEST_PCH ...])
#   Builds the static library NAME from DIR/src/*.cpp (tests excluded), with DIR/src on the include
#   path, and, when tests are on, one test program NAME_tests from DIR/src/**/*_test.cpp.
#   With FOLDER, only DIR/src/FOLDER is globbed (one library per module folder); DIR/src stays the include path.
#   Test-only helpers live in files ending in _testutil.cpp or named testutil.cpp and go into the test program only.
#   PCH and TEST_PCH name heavy headers to precompile for the library and for its test program (which
#   always precompiles GoogleTest and GoogleMock).
function(norvane_library name)
  cmake_parse_arguments(ARG "" "DIR;FOLDER" "DEPS;TEST_DEPS;PCH;TEST_PCH" ${ARGN})
  set(src_dir ${ARG_DIR}/src)
  if(ARG_FOLDER)
    file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${src_dir}/${ARG_FOLDER}/*.cpp)
  else()
    file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${src_dir}/*.cpp)
  endif()
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$|(_|/)testutil\\.cpp$")
  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${src_dir})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()

  if(NORVANE_BUILD_TESTS)
    set(test_sources ${all_sources})
    list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$|(_|/)testutil\\.cpp$")
    if(test_sources)
      add_executable(${name}_tests ${test_sources})
      norvane_test_program(${name}_tests)
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      target_precompile_headers(${name}_tests PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ARG_PCH} ${ARG_TEST_PCH})
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    endif()
  endif()
endfunction()
