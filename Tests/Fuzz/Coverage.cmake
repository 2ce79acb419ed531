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
add_compile_options(-fsanitize=fuzzer-no-link
  -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/BoardCoverage.txt)
