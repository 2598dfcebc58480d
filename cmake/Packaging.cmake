# What `cmake --install` and CPack ship. Windows build: a zip with the two DLLs and usbmm.exe
# stripped, each with its debug file beside it, and the SDK (header, interface ids, IDL, type
# library, sample host). Linux build: a tarball of usbmm and the libraries it loads.
# `cpack` in a build folder makes the package; the test package_contents checks what it holds.

set(CPACK_PACKAGE_NAME TavUSBMM)
set(CPACK_PACKAGE_VENDOR Tav)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB media module")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)

  # Each program stripped, its debug information in NAME.debug beside it; the stripped file
  # names the debug file (a debug link), so that a debugger finds it in the same folder.
  find_program(USBMM_OBJCOPY ${USBMM_MINGW_TRIPLE}-objcopy REQUIRED)
  set(usbmm_stripped_dir ${CMAKE_BINARY_DIR}/stripped)
  set(usbmm_stripped "")
  foreach(target TavUSBMM TavTools usbmm)
    set(file $<TARGET_FILE:${target}>)
    set(stripped ${usbmm_stripped_dir}/$<TARGET_FILE_NAME:${target}>)
    add_custom_command(
      OUTPUT ${usbmm_stripped_dir}/${target}.stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${usbmm_stripped_dir}
      COMMAND ${USBMM_OBJCOPY} --only-keep-debug ${file} ${stripped}.debug
      COMMAND ${USBMM_OBJCOPY} --strip-all --add-gnu-debuglink=${stripped}.debug ${file}
              ${stripped}
      COMMAND ${CMAKE_COMMAND} -E touch ${usbmm_stripped_dir}/${target}.stamp
      DEPENDS ${target}
      COMMENT "Stripping ${target}, its debug information beside it"
      VERBATIM)
    list(APPEND usbmm_stripped ${usbmm_stripped_dir}/${target}.stamp)
    install(PROGRAMS ${stripped} DESTINATION bin)
    install(FILES ${stripped}.debug DESTINATION bin)
  endforeach()
  add_custom_target(usbmm_stripped ALL DEPENDS ${usbmm_stripped})

  set(sdk_generated ${CMAKE_BINARY_DIR}/sdk/include)
  install(FILES ${sdk_generated}/TavUSBMM.h ${sdk_generated}/TavUSBMM_i.c DESTINATION sdk/include)
  install(FILES ${sdk_generated}/TavUSBMM.tlb DESTINATION sdk/lib)
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/TavUSBMM.idl DESTINATION sdk/idl)
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/sample/SampleHost.c DESTINATION sdk/sample)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_NAME usbmm)
  set(CPACK_STRIP_FILES ON)
  # The libraries beside the tool, found through its run path.
  set_target_properties(usbmm PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  set_target_properties(TavUSBMM TavTools winapi PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS usbmm RUNTIME DESTINATION bin)
  install(TARGETS TavUSBMM TavTools winapi LIBRARY DESTINATION lib)
endif()

include(CPack)

# Once per kind of package: the sanitizer builds ship nothing.
if(USBMM_TESTS AND NOT USBMM_SANITIZER)
  if(WIN32)
    set(usbmm_package_files README.md bin/TavUSBMM.dll bin/TavUSBMM.dll.debug bin/TavTools.dll
        bin/TavTools.dll.debug bin/usbmm.exe bin/usbmm.exe.debug sdk/idl/TavUSBMM.idl
        sdk/include/TavUSBMM.h sdk/include/TavUSBMM_i.c sdk/lib/TavUSBMM.tlb
        sdk/sample/SampleHost.c)
    set(usbmm_package_check -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
        -DOBJDUMP=${CMAKE_OBJDUMP} -DCC=${CMAKE_C_COMPILER})
  else()
    set(usbmm_package_files README.md bin/usbmm lib/libTavUSBMM.so lib/libTavTools.so
        lib/libwinapi.so)
    set(usbmm_package_check "")
  endif()
  add_test(NAME package_contents
           COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} "-DEXPECTED=${usbmm_package_files}"
                   ${usbmm_package_check} -P ${CMAKE_CURRENT_LIST_DIR}/CheckPackage.cmake)
  set_tests_properties(package_contents PROPERTIES TIMEOUT 300)
endif()
