# Runs `npm ci` in an npm project directory when its node_modules is missing,
# older than the lockfile, or lacks one of the files that must be there;
# otherwise does nothing. A lock keeps concurrent builds from installing over
# each other. Inputs: NPM, DIR; optional: MANIFEST (lines "name size" of
# files under node_modules/swagger-ui-dist), STAMP (touched at the end).

file(LOCK ${DIR} DIRECTORY GUARD PROCESS TIMEOUT 600)

set(installed ${DIR}/node_modules/.package-lock.json)
set(stale FALSE)
if(NOT EXISTS ${installed} OR ${DIR}/package-lock.json IS_NEWER_THAN ${installed})
  set(stale TRUE)
endif()
if(DEFINED MANIFEST)
  file(STRINGS ${MANIFEST} lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " .*" "" name "${line}")
    if(NOT EXISTS ${DIR}/node_modules/swagger-ui-dist/${name})
      set(stale TRUE)
    endif()
  endforeach()
endif()

if(stale)
  if(NOT NPM)
    message(FATAL_ERROR "npm was not found; install nodejs and npm (scripts/deps.sh does) "
                        "to install ${DIR} from its package-lock.json")
  endif()
  message(STATUS "npm ci in ${DIR}")
  execute_process(
    COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${DIR}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "`npm ci` in ${DIR} failed (${result})")
  endif()
  # Later builds compare this file's time with the lockfile's; an equal
  # time counts as stale, so make it plainly newer.
  file(TOUCH ${installed})
endif()
if(DEFINED STAMP)
  file(TOUCH ${STAMP})
endif()
