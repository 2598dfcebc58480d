# Windows build: a VERSIONINFO resource in each shipped program, made by windres from
# Version.rc.in. Included at the top level once every target exists.
enable_language(RC)

# usbmm_version_resource(TARGET DESCRIPTION): the target's file name, type and description
# in its version resource.
function(usbmm_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(USBMM_RC_TYPE VFT_APP)
    set(USBMM_RC_FILE ${target}.exe)
  else()
    set(USBMM_RC_TYPE VFT_DLL)
    set(USBMM_RC_FILE ${target}.dll)
  endif()
  set(USBMM_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

usbmm_version_resource(TavUSBMM "USB media module")
usbmm_version_resource(TavTools "Support library of the USB media module")
usbmm_version_resource(usbmm "Host tool of the USB media module")
