# usbmm_unpack_package(BUILD OUT ARCHIVE TOP): makes the build's package with CPack in OUT and
# unpacks it into OUT/unpacked; sets ARCHIVE to the package (the zip, or the tarball beside
# the Debian package) and TOP to its top folder there. Fails unless CPack made exactly one.
function(usbmm_unpack_package build out archive_var top_var)
  file(REMOVE_RECURSE ${out})
  execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${build}/CPackConfig.cmake -B ${out}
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
  set(${archive_var} ${archive} PARENT_SCOPE)
  set(${top_var} ${top} PARENT_SCOPE)
endfunction()
