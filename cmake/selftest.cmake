# apick_add_selftest(NAME SOURCES src... LIBS lib... [RESOURCE_LOCK lock...])
# One GoogleTest executable, its cases registered with CTest under the label "selftest"; with
# RESOURCE_LOCK, each case holds those CTest locks, so that `ctest -j` runs none of them beside
# another test that holds one of the same (what they share: a folder, a fixed path).
function(apick_add_selftest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;RESOURCE_LOCK" ${ARGN})
  set(lock "")
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE APICK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/selftest)
  apick_retry_listing(${name})
  # Listing takes one start of the executable, which under an emulator (wine) on a loaded
  # machine can take longer than the default 5 s.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS selftest ${lock})
endfunction()

# apick_retry_listing(TARGET)
# A target run through an emulator (wine) from a POSIX host is run through retry-listing.sh in
# front of it, which lists its tests once more when the listing fails: a failed listing stops
# CTest as a whole, and wine has failed to start a program by chance. Tests themselves run once.
function(apick_retry_listing target)
  get_target_property(emulator ${target} CROSSCOMPILING_EMULATOR)
  if(emulator AND CMAKE_HOST_UNIX)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
                          "sh;${PROJECT_SOURCE_DIR}/cmake/retry-listing.sh;${emulator}")
  endif()
endfunction()
