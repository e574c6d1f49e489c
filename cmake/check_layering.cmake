# Fails when one of a module's files includes, in quotes, a header that is
# neither the module's own nor part of a stated dependency's interface.
# HIDDEN lists the dependencies' private headers, so that the failure can say
# the header exists but is another module's insides. Run by tolvane_module()
# at build time; see TolvaneModule.cmake.
#   -DMODULE=name -DFILES=a|b -DALLOWED=x.h|y.h -DHIDDEN=z.h -DSTAMP=file

cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" files "${FILES}")
string(REPLACE "|" ";" allowed "${ALLOWED}")
string(REPLACE "|" ";" hidden "${HIDDEN}")
set(bad "")
set(private "")
foreach(f IN LISTS files)
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(header IN_LIST allowed)
      continue()
    elseif(header IN_LIST hidden)
      string(APPEND private "\n  ${f} includes \"${header}\"")
    else()
      string(APPEND bad "\n  ${f} includes \"${header}\"")
    endif()
  endforeach()
endforeach()
if(private)
  message(FATAL_ERROR "${MODULE} includes private headers of the modules it depends on:${private}\n"
    "Use the module's interface (its HEADERS), or move what is needed into it.")
endif()
if(bad)
  message(FATAL_ERROR "${MODULE} reaches outside the modules it depends on:${bad}\n"
    "Name the module that owns the header in DEPENDS, if the dependency points the right way.")
endif()
file(TOUCH ${STAMP})
