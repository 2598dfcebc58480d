# cmake -DEMULATOR=... -DSAMPLE=... -DMODULE=... -P RunSample.cmake
# Runs the sample host against the module by its full path and fails unless every step it
# takes succeeded and it reported the module's record and device list as the SDK lays them out.
execute_process(COMMAND ${EMULATOR} ${SAMPLE} "Z:${MODULE}" 1
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
message(STATUS "${output}${errors}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "sample_host exited with ${status}")
endif()
foreach(expected
        "TavLoadModule: S_OK"
        "media: name \"USB cable\" type 3 class {9A34CBAD-...} initialised 0"
        "Initialize: S_OK"
        "devices: [0-9]+"
        "Uninitialize: S_OK"
        "module unloaded")
  if(NOT output MATCHES "${expected}")
    message(FATAL_ERROR "no line matching: ${expected}")
  endif()
endforeach()
# With a device listed, the sample must have opened a stream on it; without one, say so.
if(output MATCHES "devices: 0\n")
  if(NOT output MATCHES "no listed device carries streams")
    message(FATAL_ERROR "no device listed, and the sample did not say that it opened no stream")
  endif()
elseif(NOT output MATCHES "OpenStream\\([^)]*\\): S_OK" AND NOT output MATCHES "no listed device")
  message(FATAL_ERROR "a device was listed, but no stream was opened")
endif()
