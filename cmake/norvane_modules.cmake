# norvane_module_library(NAME ROOT <dir> MODULES <module>... [DEPS ...] [TEST_DEPS ...])
#   Builds the static library NAME from some modules of the source folder ROOT, for a folder that holds
#   the modules of several libraries. A module is a folder (ROOT/<module>/**/*.cpp) or, when no such
#   folder exists, one file (ROOT/<module>.cpp with its ROOT/<module>_test.cpp). ROOT is on the include
#   path. Tests and test helpers are sorted out as in norvane_library, into one program NAME_tests.
function(norvane_module_library name)
  cmake_parse_arguments(ARG "" "ROOT" "MODULES;DEPS;TEST_DEPS" ${ARGN})
  set(all_sources)
  foreach(module ${ARG_MODULES})
    if(IS_DIRECTORY ${ARG_ROOT}/${module})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${ARG_ROOT}/${module}/*.cpp)
    else()
      file(GLOB found CONFIGURE_DEPENDS ${ARG_ROOT}/${module}.cpp ${ARG_ROOT}/${module}_test.cpp
           ${ARG_ROOT}/${module}_testutil.cpp)
    endif()
    list(APPEND all_sources ${found})
  endforeach()
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$|(_|/)testutil\\.cpp$")
  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${ARG_ROOT})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  if(NORVANE_BUILD_TESTS)
    set(test_sources ${all_sources})
    list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$|(_|/)testutil\\.cpp$")
    if(test_sources)
      add_executable(${name}_tests ${test_sources})
      norvane_test_program(${name}_tests)
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    endif()
  endif()
endfunction()
