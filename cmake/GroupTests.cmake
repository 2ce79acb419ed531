# cmake -DEXECUTABLE=... -DFILTER=... -DOUT=file -DTIMEOUT=seconds -P GroupTests.cmake
# After a suite binary is linked: one ctest test for each GoogleTest suite of it that FILTER
# selects, running all its cases in one process (--gtest_filter=<Suite>.*); GoogleTest still
# reports each case by name and the test fails when any of them fails.
foreach(name EXECUTABLE FILTER OUT TIMEOUT)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "GroupTests.cmake: ${name} is not set")
  endif()
endforeach()
execute_process(COMMAND ${EXECUTABLE} --gtest_list_tests "--gtest_filter=${FILTER}"
  RESULT_VARIABLE result OUTPUT_VARIABLE list ERROR_VARIABLE errors TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}):\n${list}${errors}")
endif()
string(REPLACE "\n" ";" lines "${list}")
set(content "")
foreach(line IN LISTS lines)
  # "Suite." or "Suite.  # TypeParam = ...": a suite; its cases follow indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([==[${suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${content}")
