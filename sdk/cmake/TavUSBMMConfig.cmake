# find_package(TavUSBMM): the SDK of the USB media module, for 32-bit Windows hosts.
#   TavUSBMM::sdk     the header TavUSBMM.h and the interface ids (TavUSBMM_i.c, compiled into
#                     whatever links the target), with ole32, oleaut32 and uuid
#   TavUSBMM::module  TavUSBMM.dll with its import library, for hosts that call TavLoadModule
#                     directly instead of loading the DLL by path
# The package keeps this file in sdk/cmake: point TavUSBMM_DIR there, or put the package's
# sdk folder on CMAKE_PREFIX_PATH.
get_filename_component(_usbmm_sdk "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
get_filename_component(_usbmm_top "${_usbmm_sdk}/.." ABSOLUTE)

if(NOT TARGET TavUSBMM::sdk)
  add_library(TavUSBMM::sdk INTERFACE IMPORTED)
  set_target_properties(TavUSBMM::sdk PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_usbmm_sdk}/include"
    INTERFACE_SOURCES "${_usbmm_sdk}/include/TavUSBMM_i.c"
    INTERFACE_LINK_LIBRARIES "ole32;oleaut32;uuid")

  add_library(TavUSBMM::module SHARED IMPORTED)
  set_target_properties(TavUSBMM::module PROPERTIES
    IMPORTED_LOCATION "${_usbmm_top}/bin/TavUSBMM.dll"
    IMPORTED_IMPLIB "${_usbmm_sdk}/lib/TavUSBMM.lib"
    INTERFACE_LINK_LIBRARIES TavUSBMM::sdk)
endif()

unset(_usbmm_sdk)
unset(_usbmm_top)
