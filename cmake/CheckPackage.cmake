# cmake -DBUILD=... -DEXPECTED=a;b;... [-DEMULATOR=...] [-DOBJDUMP=...] [-DCC=...] -P CheckPackage.cmake
# Makes the build's package with CPack, unpacks it and fails unless it holds exactly the files
# EXPECTED (paths below its top folder) and what it ships runs from where it was unpacked:
# usbmm, and on Windows (OBJDUMP and CC given) stripped programs with their debug files, and
# the sample host compiled from the package's SDK alone against the package's DLL.
set(out ${BUILD}/package)
file(REMOVE_RECURSE ${out})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${BUILD}/CPackConfig.cmake -B ${out}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${output}")
endif()
file(GLOB archive ${out}/*.zip ${out}/*.tar.gz)
list(LENGTH archive count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${out}, found: ${archive}")
endif()
file(MAKE_DIRECTORY ${out}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${archive} WORKING_DIRECTORY ${out}/unpacked
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${archive}")
endif()
file(GLOB top LIST_DIRECTORIES true ${out}/unpacked/*)
file(GLOB_RECURSE held RELATIVE ${top} ${top}/*)
list(SORT held)
set(expected ${EXPECTED})
list(SORT expected)
file(SIZE ${archive} archive_size)
message(STATUS "${archive} (${archive_size} bytes) holds:\n  ${held}")
if(NOT held STREQUAL expected)
  message(FATAL_ERROR "the package holds [${held}], expected [${expected}]")
endif()

# run(NAME COMMAND...): runs a shipped program; fails the check unless it exits 0.
function(run name)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${top} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  message(STATUS "${name}:\n${output}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name} exited with ${status}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

if(OBJDUMP)
  foreach(program bin/TavUSBMM.dll bin/TavTools.dll bin/usbmm.exe)
    execute_process(COMMAND ${OBJDUMP} -h ${top}/${program} OUTPUT_VARIABLE sections)
    execute_process(COMMAND ${OBJDUMP} -h ${top}/${program}.debug OUTPUT_VARIABLE debug)
    file(SIZE ${top}/${program} size)
    file(SIZE ${top}/${program}.debug debug_size)
    message(STATUS "${program}: ${size} bytes stripped, ${debug_size} bytes of debug file")
    if(sections MATCHES "\\.debug_" OR NOT sections MATCHES "\\.gnu_debuglink")
      message(FATAL_ERROR "${program} is not stripped with a link to its debug file")
    endif()
    if(NOT debug MATCHES "\\.debug_info")
      message(FATAL_ERROR "${program}.debug holds no debug information")
    endif()
  endforeach()
endif()

if(EMULATOR)
  run("usbmm.exe info" ${EMULATOR} ${top}/bin/usbmm.exe info)
else()
  run("usbmm info" ${top}/bin/usbmm info)
endif()
if(NOT output MATCHES "USB cable")
  message(FATAL_ERROR "usbmm info did not name the module")
endif()

if(CC)
  run("compile the sample host from the package"
      ${CC} -Wall -Werror -I ${top}/sdk/include ${top}/sdk/sample/SampleHost.c
      ${top}/sdk/include/TavUSBMM_i.c -lole32 -loleaut32 -luuid -o ${out}/sample_host.exe)
  run("the sample host on the package's DLL"
      ${EMULATOR} ${out}/sample_host.exe Z:${top}/bin/TavUSBMM.dll 1)
  if(NOT output MATCHES "Uninitialize: S_OK")
    message(FATAL_ERROR "the sample host did not run through")
  endif()
endif()
