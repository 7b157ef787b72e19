# Builds the desktop program's page: installs its packages from the lock file when they are missing or
# older than the lock file, then bundles it into OUT_DIR. The type check is a test of its own
# (desktop_page_typecheck), so the build doesn't run it a second time.
# cmake -DUI_DIR=... -DOUT_DIR=... -DNPM=... -DSTAMP=... -P page_build.cmake
if(NOT NPM)
  message(FATAL_ERROR "Building the desktop page needs Node.js and npm; install them (tools/install-deps.sh) and configure again.")
endif()
set(installed ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${UI_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 ${NPM} ci --no-audit --no-fund
                  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed for the desktop page (${UI_DIR})")
  endif()
endif()
file(REMOVE_RECURSE ${OUT_DIR})
execute_process(COMMAND ${NPM} run --silent bundle -- --outDir ${OUT_DIR} --logLevel warn
                WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the desktop page did not build (npm run bundle in ${UI_DIR})")
endif()
file(TOUCH ${STAMP})
