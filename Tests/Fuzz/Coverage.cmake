# Included before anything is built when VB_FUZZ is on: every host object (board, native images,
# tests) carries libFuzzer's coverage instrumentation, so that the fuzz targets, linked with the
# fuzzer's runtime, see the edges of the code they drive. Without that runtime the
# instrumentation costs a little time and changes nothing. The board's plumbing is left out
# (BoardCoverage.txt): the drivers, the models and the clients are what the targets explore.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VB_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-14)")
endif()
if(NOT VB_SANITIZE)
  message(FATAL_ERROR "VB_FUZZ goes with VB_SANITIZE: the targets run under ASan and UBSan")
endif()
# The list's digest is in every command line, so that a change to the list configures and
# compiles again what it instruments (the compiler reads the list, ninja does not know it).
set(VB_COVERAGE_LIST ${CMAKE_CURRENT_LIST_DIR}/BoardCoverage.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VB_COVERAGE_LIST})
file(MD5 ${VB_COVERAGE_LIST} VB_COVERAGE_LIST_MD5)
add_compile_options(-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=${VB_COVERAGE_LIST}
  -DVB_COVERAGE_LIST_MD5=${VB_COVERAGE_LIST_MD5})
