# The product's modules as libraries. Each module folder lists its sources in its own
# CMakeLists.txt (zelto_module); which modules a module links comes from the same table the include
# check reads (scripts/module_deps.txt), so the build and the check cannot disagree. While
# scripts/include_baseline.txt still lists includes against the rule, each of them adds a private
# link from the includer's module to the included one; those links go away with their lines.

# zelto_module(<module> SOURCES <file>...): the library zelto_<module>.
function(zelto_module module)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "zelto_module(${module}): no SOURCES")
  endif()
  add_library(zelto_${module} STATIC ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY ZELTO_MODULES ${module})
endfunction()

# The library of a module named in the tables; empty when the module has none in this build.
function(zelto_module_target module out)
  set(target "")
  if(TARGET zelto_${module})
    set(target zelto_${module})
  elseif(TARGET ${module}_lib)
    set(target ${module}_lib)
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# Links module `from` to module `to` (PUBLIC or PRIVATE) where both have a library in this build.
function(zelto_link_module from to scope)
  zelto_module_target(${from} from_target)
  zelto_module_target(${to} to_target)
  if(from_target AND to_target)
    target_link_libraries(${from_target} ${scope} ${to_target})
  endif()
endfunction()

# Links every module to the modules it may use, and adds the transitional links of the baseline.
# Called once, after every module folder has been added.
function(zelto_link_modules)
  file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/module_deps.txt lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    if(line MATCHES "^[ \t]*([a-z_]+)[ \t]*:(.*)$")
      set(module ${CMAKE_MATCH_1})
      separate_arguments(deps UNIX_COMMAND "${CMAKE_MATCH_2}")
      foreach(dep IN LISTS deps)
        zelto_link_module(${module} ${dep} PUBLIC)
      endforeach()
    endif()
  endforeach()

  file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/include_baseline.txt lines)
  set(linked "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    if(line MATCHES "^[ \t]*([a-z_]+)/[^ \t]+[ \t]*->[ \t]*([a-z_]+)/")
      set(pair "${CMAKE_MATCH_1}>${CMAKE_MATCH_2}")
      if(NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2 AND NOT pair IN_LIST linked)
        zelto_link_module(${CMAKE_MATCH_1} ${CMAKE_MATCH_2} PRIVATE)
        list(APPEND linked "${pair}")
      endif()
    endif()
  endforeach()
endfunction()
