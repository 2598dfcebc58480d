# cmake -DBUILD=... -DEXPECTED=a;b;... [-DEMULATOR=...] [-DOBJDUMP=...] [-DCC=... -DWIDL=...
#       -DTOOLCHAIN=...] [-DDPKG_DEB=...] -P CheckPackage.cmake
# Makes the build's package with CPack, unpacks it and fails unless it holds exactly the files
# EXPECTED (paths below its top folder) and what it ships runs from where it was unpacked:
# usbmm, and on Windows (OBJDUMP and CC given) stripped programs with their debug files and
# version resources, the IDL compiled by widl from the package alone, the sample host built
# through find_package(TavUSBMM) against the package's DLL, and a host that links the import
# library and calls TavLoadModule directly; on Linux (DPKG_DEB given) the Debian package
# beside the tarball with its control fields and the same files under /usr, and the bash
# completion answering from the unpacked tool.
set(out ${BUILD}/package)
include(${CMAKE_CURRENT_LIST_DIR}/UnpackPackage.cmake)
usbmm_unpack_package(${BUILD} ${out} archive top)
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
    file(STRINGS ${top}/${program} version ENCODING UTF-16LE REGEX "^[0-9]+[.][0-9]+$")
    file(STRINGS ${top}/${program} keys ENCODING UTF-16LE REGEX "^(FileVersion|ProductName)$")
    if(NOT keys MATCHES "FileVersion" OR NOT version)
      message(FATAL_ERROR "${program} carries no version resource")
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

if(DPKG_DEB)
  file(GLOB deb ${out}/*.deb)
  list(LENGTH deb count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one Debian package in ${out}, found: ${deb}")
  endif()
  run("dpkg-deb --field" ${DPKG_DEB} --field ${deb} Package Version Architecture Depends)
  foreach(field "Package: usbmm" "Version: [0-9]" "Architecture: [a-z0-9]" "Depends: .*libopenobex2"
                "Depends: .*libc6")
    if(NOT output MATCHES "${field}")
      message(FATAL_ERROR "the Debian package's control has no field matching: ${field}")
    endif()
  endforeach()
  run("dpkg-deb --contents" ${DPKG_DEB} --contents ${deb})
  foreach(file ${expected})
    string(REGEX REPLACE "([.+])" "\\\\\\1" pattern "${file}")
    if(NOT output MATCHES " [.]/usr/${pattern}\n")
      message(FATAL_ERROR "the Debian package lacks /usr/${file}")
    endif()
  endforeach()

  # A file, as a CMake list would cut the script at its semicolons.
  file(WRITE ${out}/complete.sh [=[
PATH=$1/bin:$PATH
source "$1/share/bash-completion/completions/usbmm"
COMP_WORDS=(usbmm li) COMP_CWORD=1
_usbmm
echo "commands: ${COMPREPLY[*]}"
COMP_WORDS=(usbmm list --j) COMP_CWORD=2
_usbmm
echo "options: ${COMPREPLY[*]}"
]=])
  run("bash completion of the unpacked tool" bash ${out}/complete.sh ${top})
  if(NOT output MATCHES "commands: list\n" OR NOT output MATCHES "options: --json\n")
    message(FATAL_ERROR "the bash completion did not complete a command and an option")
  endif()
endif()

if(CC)
  run("widl on the package's IDL alone"
      ${CMAKE_COMMAND} -E chdir ${top}/sdk/idl ${WIDL} -h -H ${out}/widl.h TavUSBMM.idl)

  run("configure the sample through find_package(TavUSBMM)"
      ${CMAKE_COMMAND} -S ${top}/sdk/sample -B ${out}/sample -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
      -DTavUSBMM_DIR=${top}/sdk/cmake "-DCMAKE_C_FLAGS=-Wall -Werror")
  run("build the sample" ${CMAKE_COMMAND} --build ${out}/sample)
  run("the sample host on the package's DLL"
      ${EMULATOR} ${out}/sample/sample_host.exe Z:${top}/bin/TavUSBMM.dll 1)
  if(NOT output MATCHES "Uninitialize: S_OK")
    message(FATAL_ERROR "the sample host did not run through")
  endif()

  # A host that links the import library: the header's declaration and the library agree on
  # the __stdcall name, and the DLL beside the program answers.
  file(WRITE ${out}/direct.c [=[
#include <windows.h>
#include <stdio.h>
#include "TavUSBMM.h"
int main(void) {
    IUnknown* object = NULL;
    TavLoadModuleFunction same = TavLoadModule;
    HRESULT result = same(0, &object);
    printf("TavLoadModule: 0x%08lX\n", (unsigned long)result);
    if (FAILED(result)) return 1;
    IUnknown_Release(object);
    return 0;
}
]=])
  run("link a host against the import library"
      ${CC} -Wall -Werror -DCOBJMACROS -I ${top}/sdk/include ${out}/direct.c
      ${top}/sdk/lib/TavUSBMM.lib -lole32 -loleaut32 -luuid -o ${top}/bin/direct_host.exe)
  run("the linked host beside the DLL" ${EMULATOR} ${top}/bin/direct_host.exe)
  file(REMOVE ${top}/bin/direct_host.exe)
  if(NOT output MATCHES "TavLoadModule: 0x00000000")
    message(FATAL_ERROR "the linked host did not get the module's object")
  endif()
endif()
