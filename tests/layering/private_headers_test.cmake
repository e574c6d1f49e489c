# The include check against one file at a time: a module's own and its
# dependencies' interface headers pass, a dependency's private header and an
# unknown header each fail with their own message.
#   cmake -DSCRIPT=check_layering.cmake -DWORK=dir -P private_headers_test.cmake

cmake_minimum_required(VERSION 3.25)

set(allowed "a/own.h|b/interface.h")
set(hidden "b/insides.h")
function(expect header want_ok want_text)
  set(file ${WORK}/layering_case.cc)
  file(WRITE ${file} "#include <vector>\n#include \"${header}\"\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DMODULE=a -DFILES=${file} -DALLOWED=${allowed} -DHIDDEN=${hidden}
            -DSTAMP=${WORK}/layering_case.stamp -P ${SCRIPT}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(want_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "\"${header}\" was refused:\n${err}")
  elseif(NOT want_ok AND rc EQUAL 0)
    message(FATAL_ERROR "\"${header}\" passed the check")
  elseif(NOT want_ok AND NOT err MATCHES "${want_text}")
    message(FATAL_ERROR "\"${header}\" was refused for another reason:\n${err}")
  endif()
endfunction()

expect(a/own.h TRUE "")
expect(b/interface.h TRUE "")
expect(b/insides.h FALSE "includes private headers")
expect(c/elsewhere.h FALSE "reaches outside the modules it depends on")
