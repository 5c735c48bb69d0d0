# cmake -DBINARY_DIR=<build> -DPROBES=<target|header|expect,...> -P LayerProbeTest.cmake
#
# Builds each probe target of cmake/LayerProbes.cmake alone and checks that the compiler
# refused, naming the header, each include of a layer that its layer may not build on, and
# compiled the allowed one (so that a refusal is the include's doing, not a broken probe).
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" probes "${PROBES}")
set(problems "")
foreach(probe IN LISTS probes)
  string(REPLACE "|" ";" fields "${probe}")
  list(GET fields 0 target)
  list(GET fields 1 header)
  list(GET fields 2 expect)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target ${target}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect STREQUAL "compiles")
    if(NOT result EQUAL 0)
      list(APPEND problems "${target}: including ${header} should compile, but:\n${output}")
    endif()
  elseif(result EQUAL 0)
    list(APPEND problems "${target}: including ${header} compiled; it must be refused")
  else()
    string(FIND "${output}" "${header}" at)
    if(at EQUAL -1)
      list(APPEND problems "${target}: the build failed without naming ${header}:\n${output}")
    endif()
  endif()
endforeach()
if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "${text}")
endif()
