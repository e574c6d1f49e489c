# Runs `npm ci` in the web directory when node_modules is missing, older than
# the lockfile, or lacks one of the embedded files; otherwise only touches the
# stamp. A lock keeps concurrent builds from installing over each other.
# Inputs: NPM, WEB_DIR, MANIFEST (lines "name size"), STAMP.

file(LOCK ${WEB_DIR} DIRECTORY GUARD PROCESS TIMEOUT 600)

set(installed ${WEB_DIR}/node_modules/.package-lock.json)
set(stale FALSE)
if(NOT EXISTS ${installed} OR ${WEB_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  set(stale TRUE)
endif()
file(STRINGS ${MANIFEST} lines)
foreach(line IN LISTS lines)
  string(REGEX REPLACE " .*" "" name "${line}")
  if(NOT EXISTS ${WEB_DIR}/node_modules/swagger-ui-dist/${name})
    set(stale TRUE)
  endif()
endforeach()

if(stale)
  if(NOT NPM)
    message(FATAL_ERROR "web: npm was not found; install nodejs and npm (scripts/deps.sh does) "
                        "to fetch Swagger UI from web/package-lock.json")
  endif()
  message(STATUS "web: npm ci in ${WEB_DIR}")
  execute_process(
    COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${WEB_DIR}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "web: `npm ci` in ${WEB_DIR} failed (${result})")
  endif()
  # Later builds compare this file's time with the lockfile's; an equal
  # time counts as stale, so make it plainly newer.
  file(TOUCH ${installed})
endif()
file(TOUCH ${STAMP})
