# One library per module, with the modules it may use stated up front.
#
#   tolvane_module(<target> HEADERS <h>... [PRIVATE_HEADERS <h>...] SOURCES <cc>...
#                  [DEPENDS <target>...])
#
# Paths are relative to the calling CMakeLists.txt (generated ones absolute). A module's files may
# include, in quotes, only its own headers and the HEADERS of the modules it
# names in DEPENDS; PRIVATE_HEADERS are its insides, which no other module
# may include. The build checks this before compiling the module, so a
# dependency pointing the wrong way, or reaching past an interface, fails the
# build instead of creeping in. Tests and fuzz targets are not modules and
# may include private headers to test a unit.

set(TOLVANE_LAYERING_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_layering.cmake)

function(tolvane_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS;PRIVATE_HEADERS;SOURCES;DEPENDS")
  set(headers "")
  foreach(h IN LISTS arg_HEADERS)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${h})
    list(APPEND headers ${rel})
  endforeach()
  set(private_headers "")
  foreach(h IN LISTS arg_PRIVATE_HEADERS)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${h})
    list(APPEND private_headers ${rel})
  endforeach()

  if(arg_SOURCES)
    add_library(${target} STATIC ${arg_SOURCES} ${arg_HEADERS} ${arg_PRIVATE_HEADERS})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE ${arg_HEADERS} ${arg_PRIVATE_HEADERS})
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} ${scope} ${arg_DEPENDS})
  # Only the interface is visible to the modules that depend on this one.
  set_target_properties(${target} PROPERTIES TOLVANE_HEADERS "${headers}"
                                             TOLVANE_PRIVATE_HEADERS "${private_headers}")

  # What the module may include: all its own headers and its dependencies'
  # interfaces.
  set(allowed ${headers} ${private_headers})
  set(hidden "")
  foreach(dep IN LISTS arg_DEPENDS)
    if(TARGET ${dep})
      get_target_property(dep_headers ${dep} TOLVANE_HEADERS)
      if(dep_headers)
        list(APPEND allowed ${dep_headers})
      endif()
      get_target_property(dep_private ${dep} TOLVANE_PRIVATE_HEADERS)
      if(dep_private)
        list(APPEND hidden ${dep_private})
      endif()
    endif()
  endforeach()

  set(files "")
  foreach(f IN LISTS arg_HEADERS arg_PRIVATE_HEADERS arg_SOURCES)
    cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${f})
  endforeach()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.layering)
  string(REPLACE ";" "|" allowed_arg "${allowed}")
  string(REPLACE ";" "|" files_arg "${files}")
  string(REPLACE ";" "|" hidden_arg "${hidden}")
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND}
      -DMODULE=${target}
      -DFILES=${files_arg}
      -DALLOWED=${allowed_arg}
      -DHIDDEN=${hidden_arg}
      -DSTAMP=${stamp}
      -P ${TOLVANE_LAYERING_SCRIPT}
    DEPENDS ${files} ${TOLVANE_LAYERING_SCRIPT}
    COMMENT "Checking what ${target} includes"
    VERBATIM)
  add_custom_target(${target}_layering DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layering)
endfunction()
