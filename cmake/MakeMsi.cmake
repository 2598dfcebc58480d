# cmake -DBUILD=... -DWIXL=... -DVERSION=... -DOUT=... -P MakeMsi.cmake
# The Windows build's installer: makes the zip package with CPack, and from what it holds an
# MSI (wixl, from msitools) that installs every file under Program Files\TavUSBMM and writes
# the module's registration as DllRegisterServer does (through the MSI's registry table, so
# that an uninstall removes it). Writes OUT/TavUSBMM-VERSION-win32.msi.
file(REMOVE_RECURSE ${OUT})
include(${CMAKE_CURRENT_LIST_DIR}/UnpackPackage.cmake)
usbmm_unpack_package(${BUILD} ${OUT}/zip archive top)

# Ids and GUIDs follow from the paths, so that the same files give the same installer and
# a later version upgrades this one.
set(namespace 6F1B6C2E-3C5B-4E0B-9B7A-2D7E1D3F4A51)
function(stable_guid name out)
  string(UUID guid NAMESPACE ${namespace} NAME "${name}" TYPE SHA1 UPPER)
  set(${out} ${guid} PARENT_SCOPE)
endfunction()
function(wix_id path out)
  string(MAKE_C_IDENTIFIER "${path}" id)
  set(${out} "f_${id}" PARENT_SCOPE)
endfunction()

set(components "")
# directory(RELATIVE INDENT): the Directory elements below RELATIVE, a component per file.
function(directory relative indent)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${top}/${relative} ${top}/${relative}/*)
  list(SORT entries)
  set(xml "")
  foreach(entry ${entries})
    if(relative)
      set(path ${relative}/${entry})
    else()
      set(path ${entry})
    endif()
    wix_id(${path} id)
    if(IS_DIRECTORY ${top}/${path})
      directory(${path} "${indent}  ")
      string(APPEND xml "${indent}<Directory Id=\"d${id}\" Name=\"${entry}\">\n${directory_xml}")
      string(APPEND xml "${indent}</Directory>\n")
    else()
      stable_guid(${path} guid)
      string(APPEND xml "${indent}<Component Id=\"c${id}\" Guid=\"${guid}\">\n")
      string(APPEND xml "${indent}  <File Id=\"${id}\" Source=\"${path}\" KeyPath=\"yes\"/>\n")
      string(APPEND xml "${indent}</Component>\n")
      list(APPEND components c${id})
    endif()
  endforeach()
  set(directory_xml "${xml}" PARENT_SCOPE)
  set(components "${components}" PARENT_SCOPE)
endfunction()
directory("" "        ")

wix_id(bin/TavUSBMM.dll module_file)
stable_guid(upgrade upgrade_code)
stable_guid(registration registration_guid)
set(references "")
foreach(component ${components} c_registration)
  string(APPEND references "      <ComponentRef Id=\"${component}\"/>\n")
endforeach()

file(WRITE ${OUT}/TavUSBMM.wxs "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">
  <Product Id=\"*\" Name=\"TavUSBMM\" Manufacturer=\"Tav\" Version=\"${VERSION}\"
           UpgradeCode=\"${upgrade_code}\" Language=\"1033\">
    <Package InstallerVersion=\"200\" Compressed=\"yes\" InstallScope=\"perMachine\"
             Description=\"USB media module\"/>
    <Media Id=\"1\" Cabinet=\"usbmm.cab\" EmbedCab=\"yes\"/>
    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\">
      <Directory Id=\"ProgramFilesFolder\">
        <Directory Id=\"INSTALLDIR\" Name=\"TavUSBMM\">
${directory_xml}          <Component Id=\"c_registration\" Guid=\"${registration_guid}\">
            <RegistryKey Root=\"HKLM\"
                Key=\"SOFTWARE\\Tav\\Connectivity\\Modules\\{9A34CBAD-3DAB-4439-9D6E-FE717F04C224}\">
              <RegistryValue Name=\"Name\" Type=\"string\" Value=\"USB cable\" KeyPath=\"yes\"/>
              <RegistryValue Name=\"MediaType\" Type=\"integer\" Value=\"3\"/>
              <RegistryValue Name=\"Path\" Type=\"string\" Value=\"[#${module_file}]\"/>
            </RegistryKey>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id=\"Complete\" Level=\"1\">
${references}    </Feature>
  </Product>
</Wix>
")
set(msi ${OUT}/TavUSBMM-${VERSION}-win32.msi)
# Sources are named relative to the package's top folder.
execute_process(COMMAND ${WIXL} -o ${msi} ${OUT}/TavUSBMM.wxs WORKING_DIRECTORY ${top}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wixl failed:\n${output}")
endif()
message(STATUS "${msi}")
