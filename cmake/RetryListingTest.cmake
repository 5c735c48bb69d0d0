# cmake -DSOURCE_DIR=<our tree> -DWORK_DIR=<scratch folder> -P RetryListingTest.cmake
#
# retry-listing.sh in front of a fake emulator that fails its first N starts, as wine has failed
# to start a program: a listing survives one failed start and says so, fails with the second's
# status after two, and a test run itself is never repeated. Last, CMake's own GoogleTest
# discovery step, as CTest runs it when it loads the tests, gets its listing through one failed
# start.
cmake_minimum_required(VERSION 3.25)

set(wrapper ${SOURCE_DIR}/cmake/retry-listing.sh)
set(work ${WORK_DIR}/retry_listing)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
# The fake emulator: counts its starts in a file, fails (exit status 1, nothing printed) while
# the count is at most FAILS, then prints a listing and exits with STATUS.
file(WRITE ${work}/emulator.sh [=[
starts=$(cat "$COUNT_FILE" 2>/dev/null || echo 0)
starts=$((starts + 1))
echo "$starts" >"$COUNT_FILE"
[ "$starts" -le "$FAILS" ] && exit 1
printf 'Suite.\n  First\n  Second\n'
exit "$STATUS"
]=])
file(WRITE ${work}/program.exe "")

set(failures "")
# Each row: label, starts that fail, the program's status, its arguments, then what must come
# out: exit status, starts, standard output, whether the retry is said.
foreach(row IN ITEMS
        "listing, fine at once|0|0|--gtest_list_tests|0|1|Suite.\n  First\n  Second\n|no"
        "listing, one failed start|1|0|--gtest_list_tests|0|2|Suite.\n  First\n  Second\n|yes"
        "the suite's listing, one failed start|1|0|--list,--format,json|0|2|Suite.\n  First\n  Second\n|yes"
        "listing, two failed starts|2|0|--gtest_list_tests|1|2||yes"
        "a test that fails is run once|1|0|--gtest_filter=Suite.First|1|1||no"
        "a test's own status is kept|0|3|--gtest_filter=Suite.First|3|1|Suite.\n  First\n  Second\n|no")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 label)
  list(GET fields 1 fails)
  list(GET fields 2 status)
  list(GET fields 3 args)
  string(REPLACE "," ";" args "${args}")
  list(GET fields 4 want_result)
  list(GET fields 5 want_starts)
  list(GET fields 6 want_out)
  list(GET fields 7 want_said)
  string(REPLACE "\\n" "\n" want_out "${want_out}")
  file(REMOVE ${work}/count)
  set(ENV{COUNT_FILE} ${work}/count)
  set(ENV{FAILS} ${fails})
  set(ENV{STATUS} ${status})
  execute_process(COMMAND sh ${wrapper} sh ${work}/emulator.sh ${work}/program.exe ${args}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${work}/count starts)
  string(STRIP "${starts}" starts)
  string(FIND "${err}" "the listing failed with exit status 1 after printing 0 bytes; listing once more: sh ${work}/emulator.sh ${work}/program.exe" said_at)
  if(said_at EQUAL -1)
    set(said no)
  else()
    set(said yes)
  endif()
  if(NOT result STREQUAL want_result OR NOT starts STREQUAL want_starts
     OR NOT out STREQUAL want_out OR NOT said STREQUAL want_said)
    string(APPEND failures
           "${label}: exit status ${result} (want ${want_result}), ${starts} starts (want "
           "${want_starts}), retry said: ${said} (want ${want_said}), output:\n${out}\n"
           "standard error:\n${err}\n")
  endif()
endforeach()

# CMake's discovery step, with the emulator our tests get: one failed start no longer stops it.
file(REMOVE ${work}/count)
set(ENV{FAILS} 1)
set(ENV{STATUS} 0)
execute_process(
  COMMAND ${CMAKE_COMMAND} -D TEST_TARGET=program -D TEST_EXECUTABLE=${work}/program.exe
          "-D TEST_EXECUTOR=sh;${wrapper};sh;${work}/emulator.sh" -D TEST_WORKING_DIR=${work}
          -D CTEST_FILE=${work}/program_tests.cmake -D TEST_LIST=program_TESTS
          -D TEST_DISCOVERY_TIMEOUT=60 -P ${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(tests "")
if(EXISTS ${work}/program_tests.cmake)
  file(READ ${work}/program_tests.cmake tests)
endif()
if(NOT result EQUAL 0 OR NOT tests MATCHES "Suite\\.First" OR NOT tests MATCHES "Suite\\.Second"
   OR NOT err MATCHES "listing once more")
  string(APPEND failures
         "the discovery step after one failed start: exit status ${result}, tests file:\n"
         "${tests}\nstandard output:\n${out}\nstandard error:\n${err}\n")
endif()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
