# board_deliverable(): one firmware image, built twice from the same sources.
#
#   board_deliverable(NAME Gpio DIR BoardPkg/Gpio ENTRY GpioInitialize
#     GUID E7D9CAE1-6930-46E3-BDF9-0027446E7DF2
#     CONSTRUCTORS DebugLib UefiBootServicesTableLib   # kit library folders, in the order they run
#     DEPEX <protocols that must be installed before the image starts, by the names the kit's
#            headers give their GUIDs (gEfiSmbusHcProtocolGuid); none: TRUE>
#     EXPORTS <functions the board finds by name in the host build>
#     SETTINGS <NAME=VALUE build settings of this image>)
#
# The target build is a PE32 Thumb-2 image (images/<Name>.efi, .map, .depex), compiled by
# clang for the ARM target and linked by lld-link, with an unshipped debug twin beside it
# (images/<Name>.debug.efi: the same bytes plus DWARF, for debuggers, reports and coverage);
# the host build is images/native/<Name>.so, compiled by the host compiler. Each build carries its own copy of the kit and board libraries
# (KIT_LIBRARY_SOURCES, BOARD_LIBRARY_SOURCES), so no two images share a global; their objects
# are compiled once for all images with the same kit settings (KIT_*). Library constructor CtorLib is the
# function CtorLibConstructor of KitPkg/Library/CtorLib. A deliverable whose folder has no
# sources yet is not built. board_image_variant() builds a deliverable again under another
# name with some settings replaced, for tests. Each deliverable (not a variant) is also packed
# as images/<Name>.ffs, and board_volume() packs them all into one firmware volume.

find_program(BOARD_TARGET_CXX NAMES clang++-14 REQUIRED)
find_program(BOARD_TARGET_LINK NAMES lld-link-14 REQUIRED)
find_program(BOARD_OBJDUMP NAMES llvm-objdump-14 REQUIRED)

# One optimisation setting for every image: the data paths (block reads, fills) need -O2.
set(BOARD_TARGET_FLAGS
  --target=thumbv7-pc-windows-msvc -mcpu=cortex-a9 -mfpu=none -mno-unaligned-access
  -ffreestanding -fno-exceptions -fno-rtti -fno-builtin -mno-stack-arg-probe
  -fno-threadsafe-statics -std=c++20 -O2 -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror)
# /opt:noicf keeps every function at its own address: the board finds functions through the map.
set(BOARD_TARGET_LINK_FLAGS
  /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint /nodefaultlib /base:0
  /machine:arm /Brepro /opt:ref /opt:noicf)
set(BOARD_HOST_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fvisibility=hidden
  -funwind-tables -ffunction-sections -fdata-sections)
if(VB_COVERAGE)
  list(APPEND BOARD_HOST_FLAGS --coverage)
endif()

# __FILE__ (assertion reports) names sources relative to the repository in both builds, and the
# generated glue as <Name>/AutoGen.cpp. The build tree may lie inside the source tree: clang
# takes the longest matching prefix, gcc the last one given, so the build prefix comes last.
set(BOARD_PREFIX_MAP
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

set(BOARD_DEBUG_OBJECT ${CMAKE_SOURCE_DIR}/cmake/DebugObject.sh)
set(BOARD_GLUE_TEMPLATE ${CMAKE_SOURCE_DIR}/KitPkg/Library/EntryGlue/AutoGen.cpp.in)
# The kit's sources see the kit's headers only; the board's see both.
set(KIT_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/KitPkg/Include)
set(BOARD_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/BoardPkg/Include ${KIT_INCLUDE_DIRS})

# The target images do not depend on the host build's settings (sanitizers, build type): a build
# can take them from another build of the same sources instead of compiling them again.
set(VB_ARM_IMAGES_FROM "" CACHE PATH
  "A build directory of the same sources whose ARM images (images/*.efi, .map, .depex) to use")
set(BOARD_TARGET_IMAGES_FROM "")
set(BOARD_TARGET_BINARY_DIR ${CMAKE_BINARY_DIR})
if(VB_ARM_IMAGES_FROM)
  get_filename_component(BOARD_TARGET_IMAGES_FROM ${VB_ARM_IMAGES_FROM} ABSOLUTE)
  set(FROM_CACHE ${BOARD_TARGET_IMAGES_FROM}/CMakeCache.txt)
  if(EXISTS ${FROM_CACHE})
    file(STRINGS ${FROM_CACHE} FROM_SOURCE REGEX "^CMAKE_HOME_DIRECTORY:INTERNAL=")
    string(REGEX REPLACE "^[^=]*=" "" FROM_SOURCE "${FROM_SOURCE}")
  endif()
  if(NOT EXISTS ${FROM_CACHE} OR NOT FROM_SOURCE STREQUAL CMAKE_SOURCE_DIR)
    message(FATAL_ERROR "VB_ARM_IMAGES_FROM: ${BOARD_TARGET_IMAGES_FROM} is not a build of "
                        "${CMAKE_SOURCE_DIR} (configure that one first)")
  endif()
  if(BOARD_TARGET_IMAGES_FROM STREQUAL CMAKE_BINARY_DIR)
    message(FATAL_ERROR "VB_ARM_IMAGES_FROM: names this build itself")
  endif()
  set(BOARD_TARGET_BINARY_DIR ${BOARD_TARGET_IMAGES_FROM})
endif()

define_property(GLOBAL PROPERTY BOARD_DELIVERABLES
  BRIEF_DOCS "Deliverables built, in declaration order")
define_property(GLOBAL PROPERTY BOARD_VARIANTS
  BRIEF_DOCS "Test variants built, as Variant=Deliverable")

# Every built image, map, dependency expression and host object.
add_custom_target(board_images ALL)

# "E7D9CAE1-6930-46E3-BDF9-0027446E7DF2" -> "{0xE7D9CAE1, 0x6930, 0x46E3, {0xBD, ...}}"
function(_board_guid_initializer GUID OUT)
  string(TOUPPER "${GUID}" G)
  # CMake regular expressions have no {n}: spell the digit groups out.
  string(REPEAT "[0-9A-F]" 4 H4)
  if(NOT G MATCHES "^${H4}${H4}-${H4}-${H4}-${H4}-${H4}${H4}${H4}$")
    message(FATAL_ERROR "board_deliverable: '${GUID}' is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)")
  endif()
  string(SUBSTRING "${G}" 0 8 D1)
  string(SUBSTRING "${G}" 9 4 D2)
  string(SUBSTRING "${G}" 14 4 D3)
  string(SUBSTRING "${G}" 19 4 D4A)
  string(SUBSTRING "${G}" 24 12 D4B)
  set(BYTES "")
  foreach(I RANGE 0 2 2)
    string(SUBSTRING "${D4A}" ${I} 2 B)
    list(APPEND BYTES "0x${B}")
  endforeach()
  foreach(I RANGE 0 10 2)
    string(SUBSTRING "${D4B}" ${I} 2 B)
    list(APPEND BYTES "0x${B}")
  endforeach()
  list(JOIN BYTES ", " BYTES)
  set(${OUT} "{0x${D1}, 0x${D2}, 0x${D3}, {${BYTES}}}" PARENT_SCOPE)
endfunction()

set(_BOARD_IMAGE_FIELDS DIR ENTRY GUID CONSTRUCTORS DEPEX EXPORTS SETTINGS)

function(board_deliverable)
  cmake_parse_arguments(D "" "NAME;DIR;ENTRY;GUID" "CONSTRUCTORS;DEPEX;EXPORTS;SETTINGS" ${ARGN})
  foreach(required NAME DIR ENTRY GUID)
    if(NOT D_${required})
      message(FATAL_ERROR "board_deliverable: ${required} is required")
    endif()
  endforeach()
  if(D_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "board_deliverable(${D_NAME}): unknown arguments ${D_UNPARSED_ARGUMENTS}")
  endif()
  foreach(field ${_BOARD_IMAGE_FIELDS})
    set_property(GLOBAL PROPERTY _BOARD_${D_NAME}_${field} "${D_${field}}")
  endforeach()
  _board_image(${D_NAME} BUILT)
  if(BUILT)
    set_property(GLOBAL APPEND PROPERTY BOARD_DELIVERABLES ${D_NAME})
    _board_firmware_file(${D_NAME} ${D_GUID})
  endif()
endfunction()

# images/<Name>.ffs: the deliverable as a firmware file (dependency, PE32 and name sections),
# named by its module GUID. Test variants get none: they are never shipped.
function(_board_firmware_file NAME GUID)
  set(FFS ${BOARD_IMAGE_DIR}/${NAME}.ffs)
  add_custom_command(OUTPUT ${FFS}
    COMMAND $<TARGET_FILE:kit_fv> file ${FFS} --guid ${GUID} --name ${NAME}
            --pe32 ${BOARD_IMAGE_DIR}/${NAME}.efi --depex ${BOARD_IMAGE_DIR}/${NAME}.depex
    DEPENDS ${BOARD_IMAGE_DIR}/${NAME}.efi ${BOARD_IMAGE_DIR}/${NAME}.depex kit_fv
    COMMENT "Packing ${NAME}.ffs"
    VERBATIM)
  add_custom_target(${NAME}_ffs DEPENDS ${FFS})
  add_dependencies(board_images ${NAME}_ffs)
endfunction()

# board_volume(NAME BoardPkg): images/<NAME>.fv, a firmware volume holding the firmware file of
# every deliverable declared so far, in declaration order.
function(board_volume)
  cmake_parse_arguments(V "" "NAME" "" ${ARGN})
  if(NOT V_NAME OR V_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "board_volume: NAME is required")
  endif()
  get_property(deliverables GLOBAL PROPERTY BOARD_DELIVERABLES)
  set(FILES "")
  foreach(name ${deliverables})
    list(APPEND FILES ${BOARD_IMAGE_DIR}/${name}.ffs)
  endforeach()
  set(FV ${BOARD_IMAGE_DIR}/${V_NAME}.fv)
  add_custom_command(OUTPUT ${FV}
    COMMAND $<TARGET_FILE:kit_fv> volume ${FV} ${FILES}
    DEPENDS ${FILES} kit_fv
    COMMENT "Packing ${V_NAME}.fv"
    VERBATIM)
  add_custom_target(${V_NAME}_volume DEPENDS ${FV})
  add_dependencies(board_images ${V_NAME}_volume)
endfunction()

# board_image_variant(NAME MMCNoAssert OF MMC SETTINGS KIT_DEBUG_PROPERTY_MASK=0x2E)
# board_image_variant(NAME MMCNoSettle OF MMC REMOVE "MmioAnd32(MMCHS_SYSCTL, ~CEN)")
# The same driver as deliverable OF, built again under another name with some settings
# replaced, or with its sources edited: EDIT takes pairs of a text and what replaces it, REMOVE
# texts to delete; each text (without a semicolon) must occur exactly once in the driver's
# sources, whose edited copies live in the build tree. For tests of what the driver does under
# other build settings, or of a driver that makes one mistake. Never shipped.
function(board_image_variant)
  cmake_parse_arguments(V "" "NAME;OF" "SETTINGS;EDIT;REMOVE" ${ARGN})
  if(NOT V_NAME OR NOT V_OF OR V_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "board_image_variant: NAME and OF are required, then SETTINGS, EDIT or "
                        "REMOVE")
  endif()
  get_property(known GLOBAL PROPERTY _BOARD_${V_OF}_GUID SET)
  if(NOT known)
    message(FATAL_ERROR "board_image_variant(${V_NAME}): no deliverable ${V_OF} declared before it")
  endif()
  foreach(field ${_BOARD_IMAGE_FIELDS})
    get_property(value GLOBAL PROPERTY _BOARD_${V_OF}_${field})
    set(D_${field} "${value}")
  endforeach()
  foreach(setting ${V_SETTINGS})
    string(REGEX REPLACE "=.*" "" key "${setting}")
    list(FILTER D_SETTINGS EXCLUDE REGEX "^${key}=")
    list(APPEND D_SETTINGS ${setting})
  endforeach()
  set(D_NAME ${V_NAME})
  if(V_EDIT OR V_REMOVE)
    _board_edited_sources()
  endif()
  _board_image(${V_NAME} BUILT)
  if(BUILT)
    set_property(GLOBAL APPEND PROPERTY BOARD_VARIANTS ${V_NAME}=${V_OF})
  endif()
endfunction()

# The driver's sources with the EDIT and REMOVE texts of board_image_variant applied, written
# into the build tree (rewritten only when they change): sets D_SOURCES, and puts the driver's
# folder on the include path so that its own headers are still found. A text not found exactly
# once stops the configuration: a driver change would otherwise quietly turn the variant into
# the deliverable again.
function(_board_edited_sources)
  list(LENGTH V_EDIT count)
  math(EXPR odd "${count} % 2")
  if(odd)
    message(FATAL_ERROR "board_image_variant(${V_NAME}): EDIT takes pairs of a text and its "
                        "replacement, neither with a semicolon")
  endif()
  file(GLOB originals CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${D_DIR}/*.cpp)
  set(names "")
  foreach(original ${originals})
    get_filename_component(name ${original} NAME)
    file(READ ${original} text_${name})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${original})
    list(APPEND names ${name})
  endforeach()
  # Edits by index: EDIT's pairs, then REMOVE's texts with nothing in their place.
  list(LENGTH V_REMOVE removals)
  math(EXPR edits "${count} / 2 + ${removals}")
  math(EXPR last "${edits} - 1")
  foreach(i RANGE 0 ${last})
    math(EXPR pair "${i} * 2")
    if(pair LESS count)
      math(EXPR next "${pair} + 1")
      list(GET V_EDIT ${pair} from)
      list(GET V_EDIT ${next} to)
    else()
      math(EXPR removal "${i} - ${count} / 2")
      list(GET V_REMOVE ${removal} from)
      set(to "")
    endif()
    set(found 0)
    string(LENGTH "${from}" length)
    foreach(name ${names})
      set(rest "${text_${name}}")
      string(FIND "${rest}" "${from}" at)
      while(NOT at EQUAL -1)
        math(EXPR found "${found} + 1")
        math(EXPR at "${at} + ${length}")
        string(SUBSTRING "${rest}" ${at} -1 rest)
        string(FIND "${rest}" "${from}" at)
      endwhile()
      string(REPLACE "${from}" "${to}" text_${name} "${text_${name}}")
    endforeach()
    if(NOT found EQUAL 1)
      message(FATAL_ERROR "board_image_variant(${V_NAME}): '${from}' occurs ${found} times in "
                          "${D_DIR}, not once")
    endif()
  endforeach()
  set(work ${CMAKE_BINARY_DIR}/${V_NAME}/edited)
  set(sources "")
  foreach(name ${names})
    file(WRITE ${work}/${name}.new "${text_${name}}")
    configure_file(${work}/${name}.new ${work}/${name} COPYONLY)
    list(APPEND sources ${work}/${name})
  endforeach()
  set(D_SOURCES ${sources} PARENT_SCOPE)
  set(BOARD_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/${D_DIR} ${BOARD_INCLUDE_DIRS} PARENT_SCOPE)
endfunction()

# Builds image NAME from the D_* variables of the caller; sets BUILT_VAR to whether it could.
macro(_board_image NAME BUILT_VAR)
  set(${BUILT_VAR} FALSE)
  if(D_SOURCES)
    set(DRIVER_SOURCES ${D_SOURCES})
  else()
    file(GLOB DRIVER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${D_DIR}/*.cpp)
  endif()
  if(DRIVER_SOURCES)
    _board_build_image()
    set(${BUILT_VAR} TRUE)
  else()
    message(STATUS "Image ${NAME}: ${D_DIR} has no sources yet, not built")
  endif()
endmacro()

# The kit's and the board's library sources of every image, compiled once per distinct set of
# the kit's settings (KIT_*): a library sees only those, so images that differ in nothing else
# share the same objects. Each image still links its own copy of them, exactly as a separately
# built image would. Sets OBJECTS_VAR to the target objects (in link order) and HOST_VAR to the
# host object libraries of that set; DEBUG_VAR to the debug twin's objects, in the same order.
function(_board_libraries SETTINGS OBJECTS_VAR DEBUG_VAR HOST_VAR)
  set(KIT_SETTINGS ${SETTINGS})
  list(FILTER KIT_SETTINGS INCLUDE REGEX "^KIT_")
  list(SORT KIT_SETTINGS)
  list(JOIN KIT_SETTINGS " " KEY)
  get_property(SETS GLOBAL PROPERTY _BOARD_LIBRARY_SETS)
  list(FIND SETS "${KEY}" INDEX)
  if(INDEX EQUAL -1)
    list(LENGTH SETS INDEX)
    set_property(GLOBAL APPEND PROPERTY _BOARD_LIBRARY_SETS "${KEY}")
    _board_library_set(${INDEX} "${KIT_SETTINGS}")
  endif()
  get_property(OBJECTS GLOBAL PROPERTY _BOARD_LIBRARY_SET_${INDEX}_OBJECTS)
  set(${OBJECTS_VAR} ${OBJECTS} PARENT_SCOPE)
  get_property(DEBUG_OBJECTS GLOBAL PROPERTY _BOARD_LIBRARY_SET_${INDEX}_DEBUG_OBJECTS)
  set(${DEBUG_VAR} ${DEBUG_OBJECTS} PARENT_SCOPE)
  set(${HOST_VAR} kit_libraries_${INDEX} board_libraries_${INDEX} PARENT_SCOPE)
endfunction()

function(_board_library_set INDEX SETTINGS)
  set(WORK ${CMAKE_BINARY_DIR}/Libraries/${INDEX})
  set(DEFINES "")
  foreach(setting ${SETTINGS})
    list(APPEND DEFINES -D${setting})
  endforeach()
  get_property(KIT_SOURCES GLOBAL PROPERTY KIT_LIBRARY_SOURCES)
  get_property(BOARD_SOURCES GLOBAL PROPERTY BOARD_LIBRARY_SOURCES)
  set(OBJECTS "")
  set(DEBUG_OBJECTS "")
  foreach(part kit board)
    if(part STREQUAL kit)
      set(SOURCES ${KIT_SOURCES})
      set(INCLUDE_DIRS ${KIT_INCLUDE_DIRS})
    else()
      set(SOURCES ${BOARD_SOURCES})
      set(INCLUDE_DIRS ${BOARD_INCLUDE_DIRS})
    endif()
    if(NOT BOARD_TARGET_IMAGES_FROM)
      _board_target_objects("${SOURCES}" ${WORK} "${DEFINES}" "${INCLUDE_DIRS}" PART_OBJECTS
                            PART_DEBUG_OBJECTS)
      list(APPEND OBJECTS ${PART_OBJECTS})
      list(APPEND DEBUG_OBJECTS ${PART_DEBUG_OBJECTS})
    endif()
    set(HOST ${part}_libraries_${INDEX})
    add_library(${HOST} OBJECT ${SOURCES})
    target_include_directories(${HOST} PRIVATE ${INCLUDE_DIRS})
    target_compile_definitions(${HOST} PRIVATE KIT_HOST_BUILD=1 ${SETTINGS})
    target_compile_options(${HOST} PRIVATE ${BOARD_HOST_FLAGS} ${BOARD_PREFIX_MAP} ${HOST_WARNINGS})
  endforeach()
  set_property(GLOBAL PROPERTY _BOARD_LIBRARY_SET_${INDEX}_OBJECTS ${OBJECTS})
  set_property(GLOBAL PROPERTY _BOARD_LIBRARY_SET_${INDEX}_DEBUG_OBJECTS ${DEBUG_OBJECTS})
endfunction()

# Target compiles of SOURCES into WORK/arm/<path in the repository>.obj; the glue keeps its name.
# DEBUG_OUT gets the same sources compiled again with DWARF, into WORK/arm-debug/, for the twin.
function(_board_target_objects SOURCES WORK DEFINES INCLUDE_DIRS OUT DEBUG_OUT)
  set(INCLUDES "")
  foreach(dir ${INCLUDE_DIRS})
    list(APPEND INCLUDES -I${dir})
  endforeach()
  set(OBJECTS "")
  set(DEBUG_OBJECTS "")
  foreach(src ${SOURCES})
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${src} NORMALIZE GENERATED)
    if(GENERATED)
      get_filename_component(rel ${src} NAME)
    else()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    endif()
    set(obj ${WORK}/arm/${rel}.obj)
    get_filename_component(objdir ${obj} DIRECTORY)
    file(MAKE_DIRECTORY ${objdir})
    file(RELATIVE_PATH objrel ${CMAKE_BINARY_DIR} ${obj})
    add_custom_command(OUTPUT ${obj}
      COMMAND ${BOARD_TARGET_CXX} ${BOARD_TARGET_FLAGS} ${BOARD_PREFIX_MAP} ${DEFINES} ${INCLUDES}
              -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${objrel}"
      VERBATIM)
    list(APPEND OBJECTS ${obj})
    # The debug object must hold exactly the shipped code (DebugObject.sh checks and falls back).
    set(dobj ${WORK}/arm-debug/${rel}.obj)
    get_filename_component(dobjdir ${dobj} DIRECTORY)
    file(MAKE_DIRECTORY ${dobjdir})
    add_custom_command(OUTPUT ${dobj}
      COMMAND bash ${BOARD_DEBUG_OBJECT} ${BOARD_OBJDUMP} ${obj} ${dobj} --
              ${BOARD_TARGET_CXX} ${BOARD_TARGET_FLAGS} ${BOARD_PREFIX_MAP} ${DEFINES} ${INCLUDES}
              -MD -MF ${dobj}.d -MT ${dobj} -c ${src}
      DEPENDS ${src} ${obj} ${BOARD_DEBUG_OBJECT}
      DEPFILE ${dobj}.d
      COMMENT "Compiling ${objrel} with debug information"
      VERBATIM)
    list(APPEND DEBUG_OBJECTS ${dobj})
  endforeach()
  set(${OUT} ${OBJECTS} PARENT_SCOPE)
  set(${DEBUG_OUT} ${DEBUG_OBJECTS} PARENT_SCOPE)
endfunction()

function(_board_build_image)
  list(SORT DRIVER_SOURCES)

  set(WORK ${CMAKE_BINARY_DIR}/${D_NAME})
  set(IMAGE_DIR ${BOARD_IMAGE_DIR})
  file(MAKE_DIRECTORY ${WORK} ${IMAGE_DIR}/native)

  # The entry glue: constructors in order, each checked, then the driver's entry point.
  set(CONSTRUCTOR_DECLARATIONS "")
  set(CONSTRUCTOR_CALLS "")
  foreach(lib ${D_CONSTRUCTORS})
    if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/KitPkg/Library/${lib})
      message(FATAL_ERROR "board_deliverable(${D_NAME}): constructor of unknown library ${lib} "
                          "(expected KitPkg/Library/${lib})")
    endif()
    string(APPEND CONSTRUCTOR_DECLARATIONS
      "EFI_STATUS EFIAPI ${lib}Constructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);\n")
    string(APPEND CONSTRUCTOR_CALLS
      "  Status = ${lib}Constructor(ImageHandle, SystemTable);\n  ASSERT_EFI_ERROR(Status);\n")
  endforeach()
  set(IMAGE_NAME ${D_NAME})
  set(DRIVER_ENTRY ${D_ENTRY})
  _board_guid_initializer(${D_GUID} MODULE_GUID)
  set(GLUE ${WORK}/AutoGen.cpp)
  configure_file(${BOARD_GLUE_TEMPLATE} ${GLUE} @ONLY)

  set(DEFINES "")
  foreach(setting ${D_SETTINGS})
    if(NOT setting MATCHES "^[A-Z_][A-Z0-9_]*=.+$")
      message(FATAL_ERROR "board_deliverable(${D_NAME}): setting '${setting}' is not NAME=VALUE")
    endif()
    list(APPEND DEFINES -D${setting})
  endforeach()
  _board_libraries("${D_SETTINGS}" LIBRARY_OBJECTS LIBRARY_DEBUG_OBJECTS HOST_LIBRARIES)

  set(EFI ${IMAGE_DIR}/${D_NAME}.efi)
  set(MAP ${IMAGE_DIR}/${D_NAME}.map)
  set(DEPEX ${IMAGE_DIR}/${D_NAME}.depex)
  set(TWIN ${IMAGE_DIR}/${D_NAME}.debug.efi)
  set(TWIN_ELF ${IMAGE_DIR}/${D_NAME}.debug.elf)
  if(BOARD_TARGET_IMAGES_FROM)
    # The target build does not depend on the host configuration: take the other build's.
    set(FROM ${BOARD_TARGET_IMAGES_FROM}/images)
    add_custom_command(OUTPUT ${EFI} ${MAP} ${DEPEX} ${TWIN} ${TWIN_ELF}
      COMMAND ${CMAKE_COMMAND} -E copy ${FROM}/${D_NAME}.efi ${FROM}/${D_NAME}.map
              ${FROM}/${D_NAME}.depex ${FROM}/${D_NAME}.debug.efi ${FROM}/${D_NAME}.debug.elf
              ${IMAGE_DIR}
      DEPENDS ${FROM}/${D_NAME}.efi ${FROM}/${D_NAME}.map ${FROM}/${D_NAME}.depex
              ${FROM}/${D_NAME}.debug.efi ${FROM}/${D_NAME}.debug.elf
      COMMENT "Taking ${D_NAME}.efi, .map, .depex and the debug twins from ${FROM}"
      VERBATIM)
  else()
    # Target build: the driver's and the glue's objects, the libraries' objects between them,
    # then link and the post-link fix-up.
    _board_target_objects("${DRIVER_SOURCES}" ${WORK} "${DEFINES}" "${BOARD_INCLUDE_DIRS}"
                          DRIVER_OBJECTS DRIVER_DEBUG_OBJECTS)
    _board_target_objects("${GLUE}" ${WORK} "${DEFINES}" "${BOARD_INCLUDE_DIRS}" GLUE_OBJECTS
                          GLUE_DEBUG_OBJECTS)
    set(OBJECTS ${DRIVER_OBJECTS} ${LIBRARY_OBJECTS} ${GLUE_OBJECTS})
    set(DEBUG_OBJECTS ${DRIVER_DEBUG_OBJECTS} ${LIBRARY_DEBUG_OBJECTS} ${GLUE_DEBUG_OBJECTS})
    set(LINKED ${WORK}/${D_NAME}.linked.efi)
    add_custom_command(OUTPUT ${EFI} ${MAP}
      COMMAND ${BOARD_TARGET_LINK} ${BOARD_TARGET_LINK_FLAGS} /map:${MAP} /out:${LINKED} ${OBJECTS}
      COMMAND $<TARGET_FILE:kit_pefix> ${LINKED} ${EFI}
      DEPENDS ${OBJECTS} kit_pefix
      COMMENT "Linking image ${D_NAME}.efi"
      VERBATIM)

    set(DWARF_LINKED ${WORK}/${D_NAME}.dwarf.efi)
    add_custom_command(OUTPUT ${TWIN} ${TWIN_ELF}
      COMMAND ${BOARD_TARGET_LINK} ${BOARD_TARGET_LINK_FLAGS} /debug:dwarf /out:${DWARF_LINKED}
              ${DEBUG_OBJECTS}
      COMMAND $<TARGET_FILE:kit_debugtwin> ${EFI} ${DWARF_LINKED} ${TWIN} ${TWIN_ELF}
      DEPENDS ${DEBUG_OBJECTS} ${EFI} kit_debugtwin
      COMMENT "Linking debug twin ${D_NAME}.debug.efi and its ELF form"
      VERBATIM)

    add_custom_command(OUTPUT ${DEPEX}
      COMMAND $<TARGET_FILE:kit_depex> ${DEPEX} ${D_DEPEX}
      DEPENDS kit_depex
      COMMENT "Writing ${D_NAME}.depex"
      VERBATIM)
  endif()

  # Host build: the driver and the glue, with the libraries' objects, as one shared object
  # exporting only what the board calls.
  set(NATIVE ${D_NAME}_native)
  add_library(${NATIVE} SHARED ${DRIVER_SOURCES} ${GLUE})
  foreach(library ${HOST_LIBRARIES})
    target_sources(${NATIVE} PRIVATE $<TARGET_OBJECTS:${library}>)
  endforeach()
  set_target_properties(${NATIVE} PROPERTIES
    OUTPUT_NAME ${D_NAME} PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${IMAGE_DIR}/native)
  target_include_directories(${NATIVE} PRIVATE ${BOARD_INCLUDE_DIRS})
  target_compile_definitions(${NATIVE} PRIVATE KIT_HOST_BUILD=1 ${D_SETTINGS})
  target_compile_options(${NATIVE} PRIVATE ${BOARD_HOST_FLAGS} ${BOARD_PREFIX_MAP} ${HOST_WARNINGS})
  set(EXPORTED _ModuleEntryPoint KitHostAttach ${D_EXPORTS})
  set(VERSION_SCRIPT ${WORK}/exports.map)
  list(JOIN EXPORTED "; " EXPORT_LIST)
  file(CONFIGURE OUTPUT ${VERSION_SCRIPT} CONTENT "{\n  global: ${EXPORT_LIST};\n  local: *;\n};\n")
  target_link_options(${NATIVE} PRIVATE -Wl,--version-script=${VERSION_SCRIPT} -Wl,--gc-sections
                      $<$<BOOL:${VB_COVERAGE}>:--coverage>)
  # clang's sanitizer runtimes live in the executable that loads the image, so a sanitized image
  # has undefined runtime symbols by design; the normal build still proves it needs nothing else.
  if(NOT (VB_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${NATIVE} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${NATIVE} APPEND PROPERTY LINK_DEPENDS ${VERSION_SCRIPT})
  # A function meant for the board but compiled hidden would silently be missing: check.
  add_custom_command(TARGET ${NATIVE} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${NATIVE}> -DNM=${CMAKE_NM}
            "-DEXPORTS=${EXPORTED}" -P ${CMAKE_SOURCE_DIR}/cmake/CheckExports.cmake
    VERBATIM)

  add_custom_target(${D_NAME}_image DEPENDS ${EFI} ${MAP} ${DEPEX} ${TWIN} ${TWIN_ELF})
  add_dependencies(${D_NAME}_image ${NATIVE})
  add_dependencies(board_images ${D_NAME}_image)
endfunction()
