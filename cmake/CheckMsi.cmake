# cmake -DBUILD=... -DWIXL=... -DVERSION=... -DWINE_RUN=... -P CheckMsi.cmake
# Makes the installer (MakeMsi.cmake) and tries it in a Wine prefix of its own, so that no
# other test's registration is touched: msiexec /i /qn installs every file of the package
# and the module's registration, the installed usbmm.exe runs and sees the registration, and
# msiexec /x /qn leaves neither files nor keys behind.
set(OUT ${BUILD}/msi)
include(${CMAKE_CURRENT_LIST_DIR}/MakeMsi.cmake)

set(prefix ${BUILD}/msi-prefix)
set(installed "${prefix}/drive_c/Program Files/TavUSBMM")
set(key "HKLM\\SOFTWARE\\Tav\\Connectivity\\Modules\\{9A34CBAD-3DAB-4439-9D6E-FE717F04C224}")
set(wine ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} WINEARCH=win32 WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml= wine)

# wine(NAME ARGS...): runs a Wine builtin in the prefix; its output in `output`, its exit
# status in `status`.
function(wine name)
  execute_process(COMMAND ${wine} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors)
  message(STATUS "${name} (${status}):\n${output}")
  set(output "${output}" PARENT_SCOPE)
  set(status "${status}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${prefix})
# The prefix is made by the project's own runner, which prepares it as the tests need.
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} ${WINE_RUN}
                "${top}/bin/usbmm.exe" info RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)

wine("msiexec /i" msiexec /i ${msi} /qn)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msiexec /i failed")
endif()
file(GLOB_RECURSE shipped RELATIVE ${top} ${top}/*)
foreach(file ${shipped})
  if(NOT EXISTS "${installed}/${file}")
    message(FATAL_ERROR "the installer did not install ${file}")
  endif()
endforeach()
wine("reg query" reg query ${key})
foreach(value "Name +REG_SZ +USB cable" "MediaType +REG_DWORD +0x3"
              "Path +REG_SZ +C:\\\\Program Files\\\\TavUSBMM\\\\bin\\\\TavUSBMM.dll")
  if(NOT output MATCHES "${value}")
    message(FATAL_ERROR "the registration lacks a value matching: ${value}")
  endif()
endforeach()
wine("the installed usbmm.exe" "C:\\Program Files\\TavUSBMM\\bin\\usbmm.exe" info)
if(NOT output MATCHES "registered +yes")
  message(FATAL_ERROR "the installed usbmm.exe does not see the module registered")
endif()

wine("msiexec /x" msiexec /x ${msi} /qn)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msiexec /x failed")
endif()
if(EXISTS "${installed}")
  file(GLOB_RECURSE left "${installed}/*")
  message(FATAL_ERROR "files left after the uninstall: ${left}")
endif()
wine("reg query after the uninstall" reg query ${key})
if(status EQUAL 0)
  message(FATAL_ERROR "the registration is left after the uninstall")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} wineserver -k)
