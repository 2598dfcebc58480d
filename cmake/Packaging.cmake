# What `cmake --install` and CPack ship. Windows build: a zip with the two DLLs and usbmm.exe
# stripped, each with its debug file beside it, and the SDK (header, interface ids, IDL, type
# library, sample host). Linux build: a tarball and a Debian package of usbmm, the libraries
# it loads (private, in lib/usbmm), its man page and its bash completion. Both carry README.md
# and the manual in docs/ (on Linux under share/doc/usbmm).
# `cpack` in a build folder makes the packages; the test package_contents checks what they hold.

set(CPACK_PACKAGE_NAME TavUSBMM)
set(CPACK_PACKAGE_VENDOR Tav)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB media module")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
if(WIN32)
  set(usbmm_doc_dir .)
else()
  set(usbmm_doc_dir share/doc/usbmm)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${usbmm_doc_dir})
# The manual: every page of docs/ ships, a new one from the next configure on.
file(GLOB usbmm_docs CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/docs/*.md)
list(TRANSFORM usbmm_docs PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE usbmm_doc_files)
install(FILES ${usbmm_doc_files} DESTINATION ${usbmm_doc_dir}/docs)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/VersionResource.cmake)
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

  # The import library from the decorated definition, so that __stdcall callers link.
  find_program(USBMM_DLLTOOL ${USBMM_MINGW_TRIPLE}-dlltool REQUIRED)
  set(usbmm_import_library ${CMAKE_BINARY_DIR}/sdk/lib/TavUSBMM.lib)
  add_custom_command(
    OUTPUT ${usbmm_import_library}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/sdk/lib
    COMMAND ${USBMM_DLLTOOL} -k -d ${PROJECT_SOURCE_DIR}/sdk/lib/TavUSBMM.def
            -l ${usbmm_import_library}
    DEPENDS ${PROJECT_SOURCE_DIR}/sdk/lib/TavUSBMM.def
    COMMENT "dlltool: the import library of TavUSBMM.dll"
    VERBATIM)
  add_custom_target(usbmm_import_library ALL DEPENDS ${usbmm_import_library})

  include(CMakePackageConfigHelpers)
  # The SDK is for 32-bit hosts: the version file refuses a 64-bit project.
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/cmake/TavUSBMMConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)

  set(sdk_generated ${CMAKE_BINARY_DIR}/sdk/include)
  install(FILES ${sdk_generated}/TavUSBMM.h ${sdk_generated}/TavUSBMM_i.c DESTINATION sdk/include)
  install(FILES ${sdk_generated}/TavUSBMM.tlb ${usbmm_import_library}
                ${PROJECT_SOURCE_DIR}/sdk/lib/TavUSBMM.def DESTINATION sdk/lib)
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/cmake/TavUSBMMConfig.cmake
                ${CMAKE_BINARY_DIR}/sdk/cmake/TavUSBMMConfigVersion.cmake DESTINATION sdk/cmake)
  # widl reads the IDL from the package alone: the import it needs sits beside it.
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/TavUSBMM.idl ${PROJECT_SOURCE_DIR}/sdk/import/unknwn.idl
          DESTINATION sdk/idl)
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/sample/SampleHost.c
                ${PROJECT_SOURCE_DIR}/sdk/sample/CMakeLists.txt DESTINATION sdk/sample)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_NAME usbmm)
  set(CPACK_STRIP_FILES ON)
  # The libraries are the tool's own, not for other programs to link: lib/usbmm, found
  # through the run path.
  set_target_properties(usbmm PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/usbmm")
  set_target_properties(TavUSBMM TavTools winapi PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS usbmm RUNTIME DESTINATION bin)
  install(TARGETS TavUSBMM TavTools winapi LIBRARY DESTINATION lib/usbmm)
  # A recorded machine for `usbmm sim --replay` and `usbmm demo --replay`.
  install(FILES ${PROJECT_SOURCE_DIR}/snapshot/samples/demo-machine.json
          DESTINATION share/doc/usbmm/examples)

  # The man page, from the tool's own help; the completion reads that help at run time.
  find_program(USBMM_HELP2MAN help2man REQUIRED)
  set(usbmm_man ${CMAKE_BINARY_DIR}/man/usbmm.1)
  add_custom_command(
    OUTPUT ${usbmm_man}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${USBMM_HELP2MAN} --no-info --no-discard-stderr
            "--name=loads the USB media module and shows what it reports"
            --output=${usbmm_man} $<TARGET_FILE:usbmm>
    COMMAND gzip -9nf ${usbmm_man}
    DEPENDS usbmm
    COMMENT "help2man: the man page of usbmm"
    VERBATIM)
  add_custom_target(usbmm_man ALL DEPENDS ${usbmm_man}.gz)
  install(FILES ${usbmm_man}.gz DESTINATION share/man/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/usbmm.bash-completion
          DESTINATION share/bash-completion/completions RENAME usbmm)

  set(CPACK_PACKAGE_CONTACT "Tav USB media module team")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "loads the USB media module and shows what it reports
 usbmm hosts the USB media module on a simulated machine: it lists and watches phones,
 opens streams to their services, bridges them to TCP for other tools, and records and
 replays snapshots of a machine.")
  # Depends from the programs themselves (libopenobex2 among them), not from prose.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)

# Once per kind of package: the sanitizer builds ship nothing.
if(USBMM_TESTS AND NOT USBMM_SANITIZER)
  if(WIN32)
    set(usbmm_package_files README.md bin/TavUSBMM.dll bin/TavUSBMM.dll.debug bin/TavTools.dll
        bin/TavTools.dll.debug bin/usbmm.exe bin/usbmm.exe.debug sdk/cmake/TavUSBMMConfig.cmake
        sdk/cmake/TavUSBMMConfigVersion.cmake sdk/idl/TavUSBMM.idl sdk/idl/unknwn.idl
        sdk/include/TavUSBMM.h sdk/include/TavUSBMM_i.c sdk/lib/TavUSBMM.def
        sdk/lib/TavUSBMM.lib sdk/lib/TavUSBMM.tlb sdk/sample/CMakeLists.txt
        sdk/sample/SampleHost.c)
    set(usbmm_package_check -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
        -DOBJDUMP=${CMAKE_OBJDUMP} -DCC=${CMAKE_C_COMPILER} -DWIDL=${USBMM_WIDL}
        -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE})
  else()
    set(usbmm_package_files bin/usbmm lib/usbmm/libTavUSBMM.so lib/usbmm/libTavTools.so
        lib/usbmm/libwinapi.so share/bash-completion/completions/usbmm
        share/doc/usbmm/README.md share/doc/usbmm/examples/demo-machine.json
        share/man/man1/usbmm.1.gz)
    find_program(USBMM_DPKG_DEB dpkg-deb REQUIRED)
    set(usbmm_package_check -DDPKG_DEB=${USBMM_DPKG_DEB})
  endif()
  if(WIN32)
    # The installer: `cmake --build . --target msi` makes build/msi/TavUSBMM-VERSION-win32.msi.
    find_program(USBMM_WIXL wixl REQUIRED)
    set(usbmm_msi_settings -DBUILD=${CMAKE_BINARY_DIR} -DWIXL=${USBMM_WIXL}
        -DVERSION=${PROJECT_VERSION}.0)
    add_custom_target(msi
      COMMAND ${CMAKE_COMMAND} ${usbmm_msi_settings} -DOUT=${CMAKE_BINARY_DIR}/msi
              -P ${CMAKE_CURRENT_LIST_DIR}/MakeMsi.cmake
      COMMENT "wixl: the installer from the zip package"
      VERBATIM)
    add_test(NAME msi_install_uninstall
             COMMAND ${CMAKE_COMMAND} ${usbmm_msi_settings}
                     -DWINE_RUN=${CMAKE_CROSSCOMPILING_EMULATOR}
                     -P ${CMAKE_CURRENT_LIST_DIR}/CheckMsi.cmake)
    set_tests_properties(msi_install_uninstall PROPERTIES TIMEOUT 300)
  endif()
  if(WIN32)
    list(APPEND usbmm_package_files ${usbmm_docs})
  else()
    list(TRANSFORM usbmm_docs PREPEND share/doc/usbmm/ OUTPUT_VARIABLE usbmm_shipped_docs)
    list(APPEND usbmm_package_files ${usbmm_shipped_docs})
  endif()
  add_test(NAME package_contents
           COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} "-DEXPECTED=${usbmm_package_files}"
                   ${usbmm_package_check} -P ${CMAKE_CURRENT_LIST_DIR}/CheckPackage.cmake)
  set_tests_properties(package_contents PROPERTIES TIMEOUT 300)
endif()
