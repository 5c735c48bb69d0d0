# cmake -DSOURCE_DIR=<our tree> -DWORK_DIR=<scratch folder> -P ExtraArgsRulesTest.cmake
#
# auto_pick_integration_add_tests checks EXTRA_ARGS by the rules of platform/runner/run_options.def:
# for each option there, a value that breaks its rule stops the configure with the text that the
# runner says for it (runner_options_test checks the runner against the same file), a value that
# keeps it passes, and a flag passes; an option that selects cases is refused, naming the options
# in the file's order.
cmake_minimum_required(VERSION 3.25)

set(work ${WORK_DIR}/extra_args_rules)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

# check(LABEL WANT_TEXT WORD...): _apick_check_extra_args on the WORDs, in a cmake of its own as
# it stops on a bad one; WANT_TEXT empty asks that it pass.
set(failures "")
set(count 0)
function(check label want)
  math(EXPR n "${count} + 1")
  set(count ${n} PARENT_SCOPE)
  set(script ${work}/check_${n}.cmake)
  set(words "")
  foreach(word IN LISTS ARGN)
    string(APPEND words " [==[${word}]==]")
  endforeach()
  file(WRITE ${script} "cmake_minimum_required(VERSION 3.25)\n"
                       "include([==[${SOURCE_DIR}/cmake/AutoPickIntegrationTests.cmake]==])\n"
                       "set(words${words})\n_apick_check_extra_args(\"\${words}\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${script} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(want STREQUAL "")
    if(NOT status EQUAL 0)
      set(failures "${failures}\n${label}: refused: ${err}" PARENT_SCOPE)
    endif()
  else()
    string(FIND "${err}" "${want}" at)
    if(status EQUAL 0 OR at EQUAL -1)
      set(failures "${failures}\n${label}: wanted '${want}', got (${status}): ${err}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# The rows as the helper reads them.
include(${SOURCE_DIR}/cmake/AutoPickIntegrationTests.cmake)
get_property(with_value GLOBAL PROPERTY APICK_EXTRA_ARGS_WITH_VALUE)
get_property(flags GLOBAL PROPERTY APICK_EXTRA_ARGS_FLAGS)
if(NOT with_value OR NOT flags)
  message(FATAL_ERROR "the helper read no options from run_options.def: '${with_value}' '${flags}'")
endif()
foreach(option IN LISTS with_value)
  get_property(rule GLOBAL PROPERTY APICK_EXTRA_ARGS_RULE_${option})
  get_property(expected GLOBAL PROPERTY APICK_EXTRA_ARGS_EXPECTED_${option})
  set(refused "EXTRA_ARGS ${option} '@' would make every test fail; the suite takes ${expected}")
  if(rule MATCHES "^([0-9]+)\\.\\.([0-9]*)$")
    set(low "${CMAKE_MATCH_1}")
    set(high "${CMAKE_MATCH_2}")
    set(good ${low})
    math(EXPR below "${low} - 1")
    set(bad ${below} 1x -1)
    if(NOT high STREQUAL "")
      math(EXPR above "${high} + 1")
      list(APPEND good ${high})
      list(APPEND bad ${above})
    endif()
  elseif(rule MATCHES "[|]")
    string(REPLACE "|" ";" good "${rule}")
    list(GET good 0 first)
    set(bad x "${first}x" "${rule}")
  else()
    set(good name)
    set(bad "")
  endif()
  foreach(value IN LISTS good)
    check("${option} ${value}" "" ${option} ${value})
  endforeach()
  foreach(value IN LISTS bad)
    string(REPLACE "@" "${value}" want "${refused}")
    check("${option} '${value}'" "${want}" "${option}=${value}")
  endforeach()
endforeach()
check("the flags" "" ${flags})
# The lists as CMake writes them, with ';'.
string(CONCAT refused "EXTRA_ARGS '--skip' would change which cases a test runs, or make it run "
              "none and pass; EXTRA_ARGS takes only ${with_value} with their values and ${flags}")
check("a selection" "${refused}" --skip)

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "EXTRA_ARGS checks went wrong:${failures}")
endif()
message(STATUS "${count} EXTRA_ARGS checks as run_options.def has them")
