# cmake -DEMULATOR=... -DUSBMM=... -DPREFIX=... -P NoDisplay.cmake
# Without a display the module's window cannot be made under Wine: usbmm.exe fails to start
# the module and says why, whether DISPLAY is not set or names an X server that is not
# running. Wine is run directly here, since the project's runner would start a display.
execute_process(COMMAND ${EMULATOR} ${USBMM} info OUTPUT_QUIET ERROR_QUIET)  # the prefix is ready
set(wine ${CMAKE_COMMAND} -E env WINEPREFIX=${PREFIX} WINEARCH=win32 WINEDEBUG=-all)
foreach(case "unset|(DISPLAY is not set)" ":97|(DISPLAY=:97 names no running X server)")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 display)
  list(GET parts 1 why)
  if(display STREQUAL "unset")
    set(setting --unset=DISPLAY)
  else()
    set(setting DISPLAY=${display})
  endif()
  execute_process(COMMAND ${wine} ${setting} wine ${USBMM} monitor 1 RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
  message(STATUS "DISPLAY ${display}: exit ${status}\n${errors}")
  if(NOT status EQUAL 1)
    message(FATAL_ERROR "usbmm.exe monitor exited ${status} without a display, not 1")
  endif()
  string(FIND "${errors}" "Wine has no display ${why}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no explanation \"Wine has no display ${why}\" on stderr")
  endif()
endforeach()
