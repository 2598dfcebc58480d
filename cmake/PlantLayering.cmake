# cmake -DROOT=... -DRULES=... -DWORK=... -P PlantLayering.cmake
# Shows that CheckLayering.cmake fails where it must: copies the sources of ROOT to WORK,
# checks the copy as it is (it must pass), then plants one forbidden include at a time (and
# one rule without its reason) and fails unless the check refuses each, naming the include.
cmake_minimum_required(VERSION 3.24)
set(check ${CMAKE_CURRENT_LIST_DIR}/CheckLayering.cmake)
set(tree ${WORK}/tree)
set(rules ${WORK}/layering.txt)

file(REMOVE_RECURSE ${WORK})
file(GLOB top_entries RELATIVE ${ROOT} ${ROOT}/*)
foreach(entry IN LISTS top_entries)
  if(IS_DIRECTORY ${ROOT}/${entry} AND NOT entry MATCHES "^(build|[.].*)$")
    file(GLOB_RECURSE found RELATIVE ${ROOT}
         ${ROOT}/${entry}/*.h ${ROOT}/${entry}/*.hpp ${ROOT}/${entry}/*.inl
         ${ROOT}/${entry}/*.c ${ROOT}/${entry}/*.cc ${ROOT}/${entry}/*.cpp)
    foreach(source IN LISTS found)
      get_filename_component(folder ${source} DIRECTORY)
      file(COPY ${ROOT}/${source} DESTINATION ${tree}/${folder})
    endforeach()
  endif()
endforeach()
file(COPY_FILE ${RULES} ${rules})

# run_check(OUT_STATUS OUT_OUTPUT): the check on the copy.
function(run_check status_out output_out)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -DRULES=${rules} -P ${check}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${status_out} ${status} PARENT_SCOPE)
  set(${output_out} "${output}" PARENT_SCOPE)
endfunction()

run_check(status output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the unchanged copy fails the check:\n${output}")
endif()

# FILE|INCLUDE|what it crosses: each planted alone into a file that exists.
set(plants
  "module/Failure.h|devices/Device.h|the frame reaching up into devices"
  "media/MediaImpl.cpp|host/Bridge.h|the product reaching the host tool"
  "media/CoMediaMM.cpp|winapi/types.h|product code past platform/win32.h"
  "winapi/Handles.cpp|sim/State.h|the layer reaching into the machine"
  "sim/Broadcast.cpp|winapi/detail/User.h|the machine reaching into the layer's internals"
  "winapi/detail/User.h|sim/Machine.h|the layer's internals reaching the machine"
  "seam/Faults.h|sim/State.h|the seam reaching past the machine's public header"
  "devices/Device.cpp|../host/Bridge.h|a relative path out of the folder")
set(failures 0)
foreach(plant IN LISTS plants)
  string(REPLACE "|" ";" fields "${plant}")
  list(GET fields 0 file)
  list(GET fields 1 included)
  list(GET fields 2 what)
  file(READ ${tree}/${file} original)
  file(APPEND ${tree}/${file} "#include \"${included}\"\n")
  run_check(status output)
  file(WRITE ${tree}/${file} "${original}")
  string(FIND "${output}" "forbidden include: ${file} includes" named)
  if(status EQUAL 0 OR named EQUAL -1)
    message(SEND_ERROR "not refused: ${file} including \"${included}\" (${what}):\n${output}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "refused: ${file} including \"${included}\" (${what})")
  endif()
endforeach()

# A rule must say why.
file(APPEND ${rules} "media -> host\n")
run_check(status output)
if(status EQUAL 0 OR NOT output MATCHES "layering.txt:[0-9]+:[ \n]+expected")
  message(SEND_ERROR "a rule without its reason was taken:\n${output}")
  math(EXPR failures "${failures} + 1")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} planted fault(s) passed the layering check")
endif()
