# The reference firmware's parts for the board's firmware platform (board firmware): DxeCore and
# a trimmed volume of its generic drivers, taken from Debian's qemu-efi-arm at build time
# (cmake/ExtractFirmware.cmake), and the board's platform driver that is packed first into it.
#
#   firmware/DxeCore.efi     the DXE core, entered by the board's hand-off
#   firmware/Firmware.fv     BoardPlatform, then the modules below, in this order
#   firmware/BoardPlatform.efi, .ffs
set(FIRMWARE_DIR ${BOARD_TARGET_BINARY_DIR}/firmware)
set(FIRMWARE_MODULES
  PcdDxe=80CF7257-87AB-47F9-A3FE-D50B76D89541
  DevicePathDxe=9B680FCE-AD6B-4F3A-B60B-F59899003443
  RuntimeDxe=B601F8C4-43B7-4784-95B1-F4226CB40CEE
  SecurityStubDxe=F80697E9-7FD6-4665-8646-88E33EF71DFC
  CapsuleRuntimeDxe=42857F0A-13F2-4B21-8A23-53D3F714B840
  MonotonicCounterRuntimeDxe=AD608272-D07F-4964-801E-7BD3B7888652
  WatchdogTimer=F099D67F-71AE-4C36-B2A3-DCEB0EB2B7D8
  HiiDatabase=348C4D62-BFBD-4882-9ECE-C80BB1C4783B
  EnglishDxe=CD3BAFB6-50FB-4FE8-8E4E-AB74D2C1A600
  DiskIoDxe=6B38F7B4-AD98-40E9-9093-ACA2B5A253C4
  PartitionDxe=1FA1F39E-FEFF-4AAE-BD7B-38A070A3B609
  Fat=961578FE-B6B7-44C3-AF35-6BC705CD2B1F
  ConPlatformDxe=51CCF399-4FDF-4E55-A45B-E123F84D456A
  ConSplitterDxe=408EDCEC-CF6D-477C-A5A8-B4844E3DE281
  GraphicsConsoleDxe=CCCB0C28-4B24-11D5-9A5A-0090273FC14D
  TerminalDxe=9E863906-A40F-4875-977F-5B93FF237FC6
  Shell=7C04A583-9E3E-4F1C-AD65-E05268D0B4D1)
set(BOARD_PLATFORM_GUID A6911B83-FC09-4A23-A801-888690D9589C)

if(NOT BOARD_TARGET_IMAGES_FROM)
  # The code volume, found as qemu finds it: the descriptor of a UEFI flash image for "arm" on
  # its "virt" machine, in file-name order.
  set(FIRMWARE_DESCRIPTORS /usr/share/qemu/firmware)
  set(FIRMWARE_CODE "")
  file(GLOB descriptors ${FIRMWARE_DESCRIPTORS}/*.json)
  list(SORT descriptors)
  foreach(descriptor ${descriptors})
    file(READ ${descriptor} text)
    if(text MATCHES "\"architecture\"[ \t\n]*:[ \t\n]*\"arm\"" AND text MATCHES "\"virt"
       AND text MATCHES "\"uefi\""
       AND text MATCHES "\"executable\"[^}]*\"filename\"[ \t\n]*:[ \t\n]*\"([^\"]+)\"")
      if(EXISTS ${CMAKE_MATCH_1})
        set(FIRMWARE_CODE ${CMAKE_MATCH_1})
        break()
      endif()
    endif()
  endforeach()
  find_program(UEFIEXTRACT NAMES UEFIExtract REQUIRED)

  set(PLATFORM ${FIRMWARE_DIR}/BoardPlatform)
  set(PLATFORM_SOURCE ${CMAKE_SOURCE_DIR}/VirtualBoard/Platform/Image/BoardPlatform.cpp)
  add_custom_command(OUTPUT ${PLATFORM}.efi ${PLATFORM}.ffs
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FIRMWARE_DIR}
    COMMAND ${BOARD_TARGET_CXX} ${BOARD_TARGET_FLAGS} -c ${PLATFORM_SOURCE} -o ${PLATFORM}.obj
    COMMAND ${BOARD_TARGET_LINK} ${BOARD_TARGET_LINK_FLAGS} /map:${PLATFORM}.map
            /out:${PLATFORM}.linked.efi ${PLATFORM}.obj
    COMMAND $<TARGET_FILE:kit_pefix> ${PLATFORM}.linked.efi ${PLATFORM}.efi
    COMMAND $<TARGET_FILE:kit_depex> ${PLATFORM}.depex
    COMMAND $<TARGET_FILE:kit_fv> file ${PLATFORM}.ffs --guid ${BOARD_PLATFORM_GUID}
            --name BoardPlatform --pe32 ${PLATFORM}.efi --depex ${PLATFORM}.depex
    DEPENDS ${PLATFORM_SOURCE} kit_pefix kit_depex kit_fv
    COMMENT "Building the firmware platform's driver BoardPlatform.efi"
    VERBATIM)
  add_custom_command(OUTPUT ${FIRMWARE_DIR}/DxeCore.efi ${FIRMWARE_DIR}/Firmware.fv
    COMMAND ${CMAKE_COMMAND} -DCODE=${FIRMWARE_CODE} -DDESCRIPTORS=${FIRMWARE_DESCRIPTORS}
            -DUEFIEXTRACT=${UEFIEXTRACT} -DKIT_FV=$<TARGET_FILE:kit_fv>
            -DPLATFORM_FFS=${PLATFORM}.ffs -DOUT=${FIRMWARE_DIR}
            "-DMODULES=${FIRMWARE_MODULES}" -P ${CMAKE_SOURCE_DIR}/cmake/ExtractFirmware.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/ExtractFirmware.cmake ${PLATFORM}.ffs kit_fv
            ${FIRMWARE_CODE}
    COMMENT "Extracting the reference firmware's DxeCore and generic drivers (firmware/Firmware.fv)"
    VERBATIM)
  add_custom_target(firmware_parts ALL
    DEPENDS ${FIRMWARE_DIR}/DxeCore.efi ${FIRMWARE_DIR}/Firmware.fv)
else()
  add_custom_target(firmware_parts)
endif()
