include(${PROJECT_SOURCE_DIR}/cmake/norvane_modules.cmake)

# The service's messages and the front ends' client of the service: names and token files, the line
# transport, connecting or starting the service, and every record of the pipe. No database, no HTTP:
# the desktop program links it too.
norvane_module_library(norvane_daemon_messages ROOT ${CMAKE_CURRENT_SOURCE_DIR}/src
  MODULES daemon/messages daemon/text daemon/paths daemon/client daemon/frontend daemon/testutil
  DEPS norvane_protocol norvane_platform Threads::Threads)

if(NORVANE_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testprograms/daemon_standin.cpp)
  # A stand-in for the service, started by the connect tests in place of `norvane daemon serve`.
  add_executable(norvane_daemon_standin ${CMAKE_CURRENT_SOURCE_DIR}/testprograms/daemon_standin.cpp)
  norvane_test_program(norvane_daemon_standin)
  target_link_libraries(norvane_daemon_standin PRIVATE norvane_daemon_messages)
  add_dependencies(norvane_daemon_messages_tests norvane_daemon_standin)
  target_compile_definitions(norvane_daemon_messages_tests
    PRIVATE NORVANE_DAEMON_STANDIN="$<TARGET_FILE:norvane_daemon_standin>")
endif()

# The background service's core: reply lines and the connection registry, the engine, open workspaces
# with their file watcher, watch loop and refresh, the API pass-through, transfers and file answers.
norvane_module_library(norvane_daemon ROOT ${CMAKE_CURRENT_SOURCE_DIR}/src
  MODULES daemon/server daemon/api daemon/watch daemon/fswatch engine
  DEPS norvane_daemon_messages norvane_client ${NORVANE_FMT}
  TEST_DEPS norvane_testserver_harness)

# The service's own requests beside `command`: workspaces, folders and imports, previews, moves,
# sign-in and trust, the API pass-through, transfers, builds and backups.
norvane_module_library(norvane_daemon_requests ROOT ${CMAKE_CURRENT_SOURCE_DIR}/src
  MODULES daemon/requests
  DEPS norvane_daemon norvane_exec norvane_client ${NORVANE_FMT}
  TEST_DEPS norvane_testserver_harness)
