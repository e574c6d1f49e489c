# Fails when one of a module's files includes, in quotes, a header that is
# neither the module's own nor one of its stated dependencies'. Run by
# tolvane_module() at build time; see TolvaneModule.cmake.
#   -DMODULE=name -DFILES=a|b -DALLOWED=x.h|y.h -DSTAMP=file

cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" files "${FILES}")
string(REPLACE "|" ";" allowed "${ALLOWED}")
set(bad "")
foreach(f IN LISTS files)
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(NOT header IN_LIST allowed)
      string(APPEND bad "\n  ${f} includes \"${header}\"")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "${MODULE} reaches outside the modules it depends on:${bad}\n"
    "Name the module that owns the header in DEPENDS, if the dependency points the right way.")
endif()
file(TOUCH ${STAMP})
