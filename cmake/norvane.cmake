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

# norvane_linked_dep(OUT NAME TARGETS ... [ARCHIVES ...] [STATIC ...])
#   Sets OUT to the link item of a system library: its shared libraries' TARGETS for every program but
#   the ones whose property NORVANE_STATIC_DEPS is on, which link its static ARCHIVES (in that order)
#   and STATIC targets of ours instead.
#   Each shared library a process loads costs its start a mapping and symbol look-ups; the `norvane`
#   program starts for every command, so it takes the libraries that have no other user in the process
#   (SQLite, ICU, RE2, {fmt}, the C++ runtime) whole. OpenSSL stays shared: libcurl, loaded later, uses
#   the same copy. Without the archives on this machine, every program links the TARGETS.
function(norvane_linked_dep out name)
  cmake_parse_arguments(ARG "" "" "TARGETS;ARCHIVES;STATIC" ${ARGN})
  set(shared norvane_shared_${name})
  if(NOT TARGET ${shared})
    add_library(${shared} INTERFACE)
    target_link_libraries(${shared} INTERFACE ${ARG_TARGETS})
  endif()
  set(paths)
  foreach(archive ${ARG_ARCHIVES})
    find_library(NORVANE_ARCHIVE_${archive} NAMES lib${archive}.a)
    if(NOT NORVANE_ARCHIVE_${archive})
      set(${out} ${shared} PARENT_SCOPE)
      return()
    endif()
    list(APPEND paths ${NORVANE_ARCHIVE_${archive}})
  endforeach()
  set(static norvane_static_${name})
  if(NOT TARGET ${static})
    add_library(${static} INTERFACE)
    target_link_libraries(${static} INTERFACE ${ARG_STATIC} ${paths} ${CMAKE_DL_LIBS} Threads::Threads)
    # The headers of the shared libraries' targets.
    foreach(target ${ARG_TARGETS})
      get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
      if(includes)
        target_include_directories(${static} INTERFACE ${includes})
      endif()
    endforeach()
  endif()
  set(${out} "$<IF:$<BOOL:$<TARGET_PROPERTY:NORVANE_STATIC_DEPS>>,${static},${shared}>" PARENT_SCOPE)
endfunction()
