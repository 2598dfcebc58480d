# cmake -DROOT=... -DRULES=... -P CheckLayering.cmake
# Reads every #include "folder/file" line of the sources under ROOT and fails on any edge
# from the including file's folder to the included file's folder that no rule of RULES allows.
#
# RULES holds one allowed edge per line, `FROM -> TO  # why`; a line without its reason is an
# error. FROM and TO are folders below ROOT ("winapi/detail"), a folder with everything below
# it ("tests/**"), or `*` for any folder; TO may also be one file ("sim/Machine.h"), so that an
# edge allows that header of the folder alone. An include within the including file's own folder,
# an include without a folder ("Local.h", a generated header) and an include of a folder the
# tree does not have (a library's header in quotes) are no edges.
cmake_minimum_required(VERSION 3.24)
if(NOT ROOT OR NOT RULES)
  message(FATAL_ERROR "usage: cmake -DROOT=<tree> -DRULES=<rules file> -P CheckLayering.cmake")
endif()

# ---- the rules ----
file(STRINGS ${RULES} rule_lines)
set(rules "")
set(rule_errors 0)
set(line_number 0)
foreach(line IN LISTS rule_lines)
  math(EXPR line_number "${line_number} + 1")
  if(line MATCHES "^[ \t]*(#.*)?$")
    continue()
  endif()
  if(NOT line MATCHES "^[ \t]*([^ \t]+)[ \t]+->[ \t]+([^ \t]+)[ \t]+#[ \t]*[^ \t]")
    message(SEND_ERROR "${RULES}:${line_number}: expected `FROM -> TO  # why`: ${line}")
    math(EXPR rule_errors "${rule_errors} + 1")
    continue()
  endif()
  list(APPEND rules "${CMAKE_MATCH_1}>${CMAKE_MATCH_2}")
endforeach()
if(rule_errors GREATER 0)
  message(FATAL_ERROR "${rule_errors} malformed rule(s)")
endif()

# matches(PATTERN FOLDER OUT): whether the rule side PATTERN covers FOLDER.
function(matches pattern folder out)
  set(${out} FALSE PARENT_SCOPE)
  if(pattern STREQUAL "*" OR pattern STREQUAL folder)
    set(${out} TRUE PARENT_SCOPE)
  elseif(pattern MATCHES "^(.*)/\\*\\*$")
    set(base "${CMAKE_MATCH_1}")
    string(LENGTH "${base}/" length)
    string(SUBSTRING "${folder}/" 0 ${length} head)
    if(head STREQUAL "${base}/")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# ---- the includes ----
# The tree's own folders: what an include's first component must name to be an edge.
file(GLOB top_entries RELATIVE ${ROOT} ${ROOT}/*)
set(top_folders "")
foreach(entry IN LISTS top_entries)
  if(IS_DIRECTORY ${ROOT}/${entry} AND NOT entry MATCHES "^(build|[.].*)$")
    list(APPEND top_folders ${entry})
  endif()
endforeach()

set(sources "")
foreach(folder IN LISTS top_folders)
  file(GLOB_RECURSE found RELATIVE ${ROOT}
       ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.inl
       ${ROOT}/${folder}/*.c ${ROOT}/${folder}/*.cc ${ROOT}/${folder}/*.cpp)
  list(APPEND sources ${found})
endforeach()
list(SORT sources)

set(edges "")       # FROM>TO, once each
set(used_rules "")  # the rules that allowed an include
set(forbidden 0)
foreach(source IN LISTS sources)
  get_filename_component(from ${source} DIRECTORY)
  file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "\"([^\"]+)\"")
      continue()
    endif()
    set(included "${CMAKE_MATCH_1}")
    if(included MATCHES "^[.]")
      # Relative to the including file: the folder it reaches is the edge.
      get_filename_component(absolute ${ROOT}/${from}/${included} ABSOLUTE)
      file(RELATIVE_PATH included ${ROOT} ${absolute})
    endif()
    if(NOT included MATCHES "/")
      continue()
    endif()
    string(REGEX REPLACE "/.*" "" first "${included}")
    if(NOT first IN_LIST top_folders)
      continue()
    endif()
    get_filename_component(to ${included} DIRECTORY)
    if(to STREQUAL from)
      continue()
    endif()
    set(allowed FALSE)
    foreach(rule IN LISTS rules)
      string(REPLACE ">" ";" sides "${rule}")
      list(GET sides 0 rule_from)
      list(GET sides 1 rule_to)
      matches("${rule_from}" "${from}" from_ok)
      if(rule_to MATCHES "[.][a-z]+$")
        string(COMPARE EQUAL "${rule_to}" "${included}" to_ok)
      else()
        matches("${rule_to}" "${to}" to_ok)
      endif()
      if(from_ok AND to_ok)
        set(allowed TRUE)
        list(APPEND used_rules "${rule}")
        break()
      endif()
    endforeach()
    if(NOT allowed)
      message(SEND_ERROR "forbidden include: ${source} includes \"${included}\" (${from} -> ${to})")
      math(EXPR forbidden "${forbidden} + 1")
    endif()
    list(APPEND edges "${from}>${to}")
  endforeach()
endforeach()

list(REMOVE_DUPLICATES edges)
list(LENGTH sources source_count)
list(LENGTH edges edge_count)
if(forbidden GREATER 0)
  message(FATAL_ERROR "${forbidden} include(s) outside the allowed folder edges of ${RULES}")
endif()
message(STATUS "${source_count} files, ${edge_count} folder edges, all allowed by ${RULES}")
# Rules that no include needs any more: a hint, never a failure (an edge being removed goes
# from the list once its work is in).
foreach(rule IN LISTS rules)
  if(NOT rule IN_LIST used_rules)
    string(REPLACE ">" " -> " unused "${rule}")
    message(STATUS "no include needs the rule ${unused}")
  endif()
endforeach()
