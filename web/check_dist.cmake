# Fails the build when a Swagger UI file that is embedded is missing or its
# size is not the one of the pinned release, so a different release or a
# damaged install never ends up in the executable.
# Inputs: DIST_DIR, MANIFEST (lines "name size"), STAMP.

file(STRINGS ${MANIFEST} lines)
set(problems "")
foreach(line IN LISTS lines)
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 expected)
  set(path ${DIST_DIR}/${name})
  if(NOT EXISTS ${path})
    string(APPEND problems "\n  ${name}: missing")
    continue()
  endif()
  file(SIZE ${path} actual)
  if(NOT actual EQUAL expected)
    string(APPEND problems "\n  ${name}: ${actual} bytes, expected ${expected}")
  endif()
endforeach()
if(problems)
  file(REMOVE ${STAMP})
  message(FATAL_ERROR "web: the Swagger UI files in ${DIST_DIR} are not those of "
                      "swagger-ui-dist 5.18.2:${problems}\n"
                      "Reinstall them with `npm ci` in web/.")
endif()
file(TOUCH ${STAMP})
