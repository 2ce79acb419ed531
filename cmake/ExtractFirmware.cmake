# Run at build time (cmake -P): takes the reference firmware's DXE core and the generic drivers
# the board's firmware platform needs out of Debian's qemu-efi-arm code volume, and packs them
# with the board's platform driver into one trimmed firmware volume. Nothing of it is kept in
# the source tree.
#
#   -DCODE=<code volume or empty> -DDESCRIPTORS=<qemu's firmware descriptors> -DUEFIEXTRACT=...
#   -DKIT_FV=... -DPLATFORM_FFS=<the platform driver's file> -DOUT=<folder> -DMODULES=Name=GUID;...
cmake_minimum_required(VERSION 3.25)

if(NOT CODE OR NOT EXISTS "${CODE}")
  message(FATAL_ERROR "The reference firmware's code volume for qemu's 32-bit ARM virtual machine "
                      "is not described in ${DESCRIPTORS}: install the Debian package qemu-efi-arm "
                      "(./x installs it when run as root)")
endif()

set(WORK ${OUT}/extract)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY_FILE ${CODE} ${WORK}/code.fd)

set(GUIDS "")
set(DUMPS "")
set(MODES "")
foreach(module ${MODULES})
  string(REGEX REPLACE "=.*" "" name "${module}")
  string(REGEX REPLACE ".*=" "" guid "${module}")
  list(APPEND GUIDS ${guid})
  list(APPEND DUMPS ${WORK}/${name})
  list(APPEND MODES file)
endforeach()
# DxeCore is entered by the board, so its PE32 image is wanted, not its firmware file.
execute_process(COMMAND ${UEFIEXTRACT} ${WORK}/code.fd D6A2CB7F-6A18-4E2F-B43B-9920A733700A
                        -o ${WORK}/DxeCore -m body -t 10
                OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND ${UEFIEXTRACT} ${WORK}/code.fd ${GUIDS} -o ${DUMPS} -m ${MODES}
                OUTPUT_QUIET ERROR_QUIET)

file(GLOB core ${WORK}/DxeCore/*)
list(LENGTH core found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "UEFIExtract found no DxeCore image in ${CODE}")
endif()
file(COPY_FILE ${core} ${OUT}/DxeCore.efi ONLY_IF_DIFFERENT)

set(FILES ${PLATFORM_FFS})
foreach(module ${MODULES})
  string(REGEX REPLACE "=.*" "" name "${module}")
  set(ffs ${WORK}/${name}/file.ffs)
  if(NOT EXISTS ${ffs})
    message(FATAL_ERROR "UEFIExtract found no module ${name} (${module}) in ${CODE}")
  endif()
  list(APPEND FILES ${ffs})
endforeach()
execute_process(COMMAND ${KIT_FV} volume ${OUT}/Firmware.fv ${FILES} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not pack ${OUT}/Firmware.fv")
endif()
file(REMOVE_RECURSE ${WORK})
