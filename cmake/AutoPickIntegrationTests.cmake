# auto_pick_integration_add_tests(TOOL <yurn target or path>
#                                 [LAUNCHER word... | NO_LAUNCHER]
#                                 [TEST_PREFIX <prefix>] [TEST_SUFFIX <suffix>]
#                                 [EXTRA_ARGS arg...]
#                                 [PROPERTIES name value...]
#                                 [LABELS label...]
#                                 [XML_OUTPUT_DIR <dir>]
#                                 [OUTSIDE_HOME report|fail]
#                                 [SUITE <suite target>]
#                                 [NAME <name>])
#
# Registers each case of the suite as a CTest test of its own, named TEST_PREFIX, the case's
# name and TEST_SUFFIX, labelled `suite` and LABELS, that runs the case against TOOL: an
# executable target (its built file; a target defined later in the same folder will do, and wins
# over a file of its name) or a path to a tool that exists (a relative path is taken from the
# calling source folder). A TOOL
# that is neither stops the configure. Two calls whose tests would have the same names stop it
# too: give each tool (or each configuration of one) a TEST_PREFIX or TEST_SUFFIX of its own.
#
# LAUNCHER words start the tool (an emulator, a wrapper); they reach the suite as
# BUILD_TARGET_RUNNER, each as written, and must not hold spaces of their own; a word that
# cannot be meant (empty, or a find_program() result ending in NOTFOUND) and a LAUNCHER with no
# word stop the configure. Without LAUNCHER, a TOOL target of a cross build is started through
# its CROSSCOMPILING_EMULATOR, as qemu-user without binfmt_misc cannot start a program that the
# emulated suite starts; not for Windows, where wine starts the tool by itself; a path TOOL that
# is an ELF program for another machine stops the configure, asking for a LAUNCHER. NO_LAUNCHER
# starts the tool directly. Without launcher words, a BUILD_TARGET_RUNNER in CTest's own
# environment is removed from each test's (unless PROPERTIES ENVIRONMENT sets one), so the
# verdict does not depend on the shell that runs CTest.
#
# EXTRA_ARGS go to the suite after `--exact <case>`; only options that change how the case runs
# or reports are taken, with values the suite takes (see _apick_check_extra_args). PROPERTIES
# are name and value pairs, as set_tests_properties reads them, set on each test; ENVIRONMENT,
# ENVIRONMENT_MODIFICATION and LABELS are added to ours wherever they stand. Every test holds the
# resource lock auto_pick_integration, so that CTest never runs two tools of the suite at once,
# unless PROPERTIES gives a RESOURCE_LOCK of its own. With a TIMEOUT among them and no
# --hook-timeout in EXTRA_ARGS, the suite ends the tool itself with --hook-timeout short of it,
# shared by the rounds of --repeat (half of it when the suite runs under an emulator, whose
# start and clean-up are slow), so that the case fails with the tool's output and the suite
# removes its home and ends the tool before CTest kills the suite, which would leave both
# behind; a --hook-timeout of the caller's that does not fit stops the configure.
# XML_OUTPUT_DIR (relative: to the calling build folder) receives the suite's own JUnit report
# of each test, as <test name>.xml (a '/' in the name makes a subfolder), named after the test
# (--junit-name), as is a report that EXTRA_ARGS --format junit asks for. TEST_PREFIX,
# TEST_SUFFIX and NAME hold no ';'. OUTSIDE_HOME passes --outside-home with its mode (report or
# fail; any other word stops the configure, naming it), as EXTRA_ARGS --outside-home would.
#
# The cases come from the suite's own listing when CTest runs (see SuiteDiscovery.cmake), so a
# newer suite brings its new cases without a change here. SUITE defaults to
# AutoPickIntegration::auto_pick_integration, which both the installed package and our source
# tree (add_subdirectory, FetchContent) define. NAME (default: TEST_PREFIX, the SUITE target's
# name and TEST_SUFFIX, made a C identifier, with a short hash of them when that changed them)
# names the listing's files and the placeholder tests of a failed listing; two calls of one NAME
# in a folder stop the configure.

# Reads the lines APICK_RUN_OPTION("--name", "-short", "rule", "expected") of `file` into the
# global properties APICK_EXTRA_ARGS_WITH_VALUE and APICK_EXTRA_ARGS_FLAGS (the options, in the
# file's order, a short name after its long one) and APICK_EXTRA_ARGS_RULE_<option> and
# APICK_EXTRA_ARGS_EXPECTED_<option>. A file that is missing or holds a line of another form
# stops the configure, as the checks would otherwise pass anything.
function(_apick_read_run_options file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "auto_pick_integration_add_tests: the suite's run options, ${file}, "
                        "are missing; the package or source tree is incomplete")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(STRINGS "${file}" lines REGEX "^APICK_RUN_OPTION")
  set(with_value "")
  set(flags "")
  set(quoted "\"([^\"]*)\"")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^APICK_RUN_OPTION\\(${quoted}, ${quoted}, ${quoted}, ${quoted}\\)$")
      message(FATAL_ERROR "auto_pick_integration_add_tests: ${file}: a line that is not "
                          "APICK_RUN_OPTION(\"--name\", \"-short\", \"rule\", \"expected\"): ${line}")
    endif()
    set(option "${CMAKE_MATCH_1}")
    set(short "${CMAKE_MATCH_2}")
    set(rule "${CMAKE_MATCH_3}")
    set(expected "${CMAKE_MATCH_4}")
    if(NOT rule MATCHES "^(flag|text|[0-9]+\\.\\.[0-9]*|[^|]+([|][^|]+)+)$")
      message(FATAL_ERROR "auto_pick_integration_add_tests: ${file}: the rule '${rule}' of "
                          "${option} is none of flag, LOW..HIGH, name|name... and text")
    endif()
    if(rule STREQUAL "flag")
      list(APPEND flags "${option}" ${short})
    else()
      list(APPEND with_value "${option}")
    endif()
    set_property(GLOBAL PROPERTY APICK_EXTRA_ARGS_RULE_${option} "${rule}")
    set_property(GLOBAL PROPERTY APICK_EXTRA_ARGS_EXPECTED_${option} "${expected}")
  endforeach()
  set_property(GLOBAL PROPERTY APICK_EXTRA_ARGS_WITH_VALUE "${with_value}")
  set_property(GLOBAL PROPERTY APICK_EXTRA_ARGS_FLAGS "${flags}")
endfunction()

# Our source tree, when this file is read from it; empty for an installed package, whose case
# locations then point nowhere.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../tests/auto_pick_integration.cpp")
  get_filename_component(_apick_source_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
else()
  set(_apick_source_root "")
endif()
set_property(GLOBAL PROPERTY APICK_SOURCE_ROOT "${_apick_source_root}")

# The run options that EXTRA_ARGS takes and their values' rules, as the suite's runner has them
# (see the file's own comment): from our source tree, or installed beside this file.
if(_apick_source_root STREQUAL "")
  set(_apick_rules_file "${CMAKE_CURRENT_LIST_DIR}/run_options.def")
else()
  set(_apick_rules_file "${_apick_source_root}/platform/runner/run_options.def")
endif()
unset(_apick_source_root)
_apick_read_run_options("${_apick_rules_file}")
unset(_apick_rules_file)

include("${CMAKE_CURRENT_LIST_DIR}/SuiteDiscovery.cmake")

function(auto_pick_integration_add_tests)
  set(_apick_argc ${ARGC})
  set(_apick_first 0)
  _apick_read_call()
  if(NOT arg_problem STREQUAL "")
    message(FATAL_ERROR "auto_pick_integration_add_tests: ${arg_problem}")
  endif()
  if("${arg_TOOL}" STREQUAL "")
    message(FATAL_ERROR "auto_pick_integration_add_tests: TOOL must name the yurn to test, as "
                        "an executable target or a path")
  endif()
  if(NOT TARGET "${arg_SUITE}")
    message(FATAL_ERROR "auto_pick_integration_add_tests: no suite target '${arg_SUITE}': "
                        "add_subdirectory() the suite or find_package(AutoPickIntegration) first")
  endif()
  # A list separator would split the test names into list items when CTest reads them.
  foreach(keyword IN ITEMS TEST_PREFIX TEST_SUFFIX NAME)
    if("${arg_${keyword}}" MATCHES ";")
      message(FATAL_ERROR "auto_pick_integration_add_tests: ${keyword} '${arg_${keyword}}' "
                          "holds a ';', which would split the test names")
    endif()
  endforeach()
  # A launcher that is given is used: a word that if() reads as false (a find_program() that
  # found nothing, OFF, 0) must not quietly start the tool without it.
  if(arg_LAUNCHER_GIVEN AND arg_NO_LAUNCHER)
    message(FATAL_ERROR "auto_pick_integration_add_tests (TOOL ${arg_TOOL}): LAUNCHER and "
                        "NO_LAUNCHER exclude each other")
  endif()
  if(arg_LAUNCHER_GIVEN)
    if(arg_LAUNCHER_EMPTY_WORD OR "${arg_LAUNCHER}" STREQUAL "")
      message(FATAL_ERROR "auto_pick_integration_add_tests (TOOL ${arg_TOOL}): LAUNCHER is "
                          "given with an empty word or none (an unset or empty variable?); give "
                          "the words that start the tool, or NO_LAUNCHER to start it directly")
    endif()
    foreach(word IN LISTS arg_LAUNCHER)
      if(word MATCHES "(^|-)NOTFOUND$")
        message(FATAL_ERROR "auto_pick_integration_add_tests (TOOL ${arg_TOOL}): LAUNCHER word "
                            "'${word}' is what find_program() leaves when it found nothing; "
                            "the tests would not start the tool through the launcher meant")
      endif()
      if(word MATCHES " ")
        message(FATAL_ERROR "auto_pick_integration_add_tests (TOOL ${arg_TOOL}): LAUNCHER word "
                            "'${word}' holds a space; the suite splits its launcher on spaces")
      endif()
    endforeach()
  endif()
  # Every check of the arguments that does not need TOOL resolved is made here, while the
  # message can still point at the call.
  _apick_prepare_call()

  # Test names are known only when CTest lists the cases, so two calls are told apart by what
  # they put around the case names; the same prefix and suffix twice in one build would give
  # two tests of one name, and CTest would run one tool's tests for both.
  set(names "${arg_TEST_PREFIX}<case>${arg_TEST_SUFFIX}")
  set(where "${CMAKE_CURRENT_SOURCE_DIR} (TOOL ${arg_TOOL})")
  get_property(earlier GLOBAL PROPERTY AUTO_PICK_INTEGRATION_TEST_NAMES_${names})
  if(earlier)
    message(FATAL_ERROR "auto_pick_integration_add_tests: the tests of TOOL ${arg_TOOL} would "
                        "be named ${names}, as those registered in ${earlier} are; give one "
                        "call a TEST_PREFIX or TEST_SUFFIX of its own")
  endif()
  set_property(GLOBAL PROPERTY AUTO_PICK_INTEGRATION_TEST_NAMES_${names} "${where}")

  # Every argument, quoted so that lists inside one (an ENVIRONMENT value) survive the call,
  # after the file that holds the call, which a deferred call's messages name.
  _apick_bracket(quoted "${CMAKE_CURRENT_LIST_FILE}")
  set(call "_apick_add_tests_resolved(${quoted}")
  foreach(index RANGE 0 ${ARGC})
    if(index EQUAL ARGC)
      break()
    endif()
    _apick_bracket(quoted "${ARGV${index}}")
    string(APPEND call " ${quoted}")
  endforeach()
  string(APPEND call ")\n")

  if(TARGET "${arg_TOOL}" OR arg_TOOL MATCHES "^\\$<")
    cmake_language(EVAL CODE "${call}")
    return()
  endif()
  # Not a target yet: one may still be defined further down this folder's CMakeLists.txt, so
  # the decision waits for its end, even when a file of that name exists: a target wins over a
  # file wherever it is defined.
  string(MD5 call_id "${call}${CMAKE_CURRENT_SOURCE_DIR}")
  set(deferred "${CMAKE_CURRENT_BINARY_DIR}/auto_pick_integration_deferred_${call_id}.cmake")
  file(WRITE "${deferred}" "${call}")
  # A deferred call reads its arguments' variables when it runs, in the folder's scope, so the
  # path is written into it now.
  _apick_bracket(q_deferred "${deferred}")
  cmake_language(EVAL CODE "cmake_language(DEFER CALL include ${q_deferred})")
endfunction()

# Reads the calling function's arguments, ARGV<_apick_first> up to ARGV<_apick_argc - 1>, into
# arg_*: the single values (arg_TOOL, ...; arg_SUITE defaults to the suite target), the lists
# arg_LAUNCHER, arg_EXTRA_ARGS and arg_LABELS, arg_LAUNCHER_GIVEN, arg_LAUNCHER_EMPTY_WORD,
# arg_NO_LAUNCHER, and the PROPERTIES as arg_property_count pairs arg_property_name_<i> and
# arg_property_value_<i>, each value whole (a list stays one value). PROPERTIES are read as name
# and value pairs, as set_tests_properties reads them: LABELS in a name's place is the property,
# and only our other keywords end them. What is wrong with the call is put in arg_problem.
# A macro, so that it sees the function's ARGV<n>; the function's ARGC reaches it as _apick_argc.
macro(_apick_read_call)
  set(_apick_singles TOOL SUITE NAME TEST_PREFIX TEST_SUFFIX XML_OUTPUT_DIR OUTSIDE_HOME)
  set(_apick_lists LAUNCHER EXTRA_ARGS LABELS)
  foreach(_apick_keyword IN LISTS _apick_singles _apick_lists)
    unset(arg_${_apick_keyword})
  endforeach()
  set(arg_LAUNCHER_GIVEN FALSE)
  set(arg_LAUNCHER_EMPTY_WORD FALSE)
  set(arg_NO_LAUNCHER FALSE)
  set(arg_property_count 0)
  set(arg_problem "")
  set(_apick_mode "")
  set(_apick_index ${_apick_first})
  while(_apick_index LESS _apick_argc AND arg_problem STREQUAL "")
    set(_apick_word "${ARGV${_apick_index}}")
    math(EXPR _apick_index "${_apick_index} + 1")
    set(_apick_keyword "")
    if(_apick_word IN_LIST _apick_singles OR _apick_word IN_LIST _apick_lists
       OR _apick_word STREQUAL "PROPERTIES" OR _apick_word STREQUAL "NO_LAUNCHER")
      set(_apick_keyword "${_apick_word}")
    endif()
    if(_apick_mode STREQUAL "PROPERTY_VALUE")
      if(NOT _apick_keyword STREQUAL "")
        string(CONCAT arg_problem "PROPERTIES ${arg_property_name_${arg_property_count}} has "
                      "no value before ${_apick_keyword}; PROPERTIES takes name and value pairs")
      endif()
      set(arg_property_value_${arg_property_count} "${_apick_word}")
      math(EXPR arg_property_count "${arg_property_count} + 1")
      set(_apick_mode "PROPERTIES")
    elseif(_apick_mode STREQUAL "PROPERTIES"
           AND (_apick_keyword STREQUAL "" OR _apick_keyword STREQUAL "LABELS"))
      set(arg_property_name_${arg_property_count} "${_apick_word}")
      set(_apick_mode "PROPERTY_VALUE")
    elseif(_apick_mode MATCHES "^SINGLE:(.*)$")
      if(NOT _apick_keyword STREQUAL "")
        set(arg_problem "${CMAKE_MATCH_1} wants a value before ${_apick_keyword}")
      endif()
      set(arg_${CMAKE_MATCH_1} "${_apick_word}")
      set(_apick_mode "")
    elseif(_apick_keyword STREQUAL "PROPERTIES")
      set(_apick_mode "PROPERTIES")
    elseif(_apick_keyword STREQUAL "NO_LAUNCHER")
      set(arg_NO_LAUNCHER TRUE)
      set(_apick_mode "")
    elseif(_apick_keyword IN_LIST _apick_singles)
      if(DEFINED arg_${_apick_keyword})
        set(arg_problem "${_apick_keyword} is given twice")
      endif()
      set(_apick_mode "SINGLE:${_apick_keyword}")
    elseif(NOT _apick_keyword STREQUAL "")
      if(_apick_keyword STREQUAL "LAUNCHER")
        set(arg_LAUNCHER_GIVEN TRUE)
      endif()
      if(NOT DEFINED arg_${_apick_keyword})
        set(arg_${_apick_keyword} "")
      endif()
      set(_apick_mode "LIST:${_apick_keyword}")
    elseif(_apick_mode MATCHES "^LIST:(.*)$")
      if(_apick_word STREQUAL "" AND CMAKE_MATCH_1 STREQUAL "LAUNCHER")
        set(arg_LAUNCHER_EMPTY_WORD TRUE)
      endif()
      list(APPEND arg_${CMAKE_MATCH_1} "${_apick_word}")
    else()
      set(arg_problem "unexpected argument '${_apick_word}'")
    endif()
  endwhile()
  if(arg_problem STREQUAL "")
    if(_apick_mode STREQUAL "PROPERTY_VALUE")
      string(CONCAT arg_problem "PROPERTIES ${arg_property_name_${arg_property_count}} has no "
                    "value; PROPERTIES takes name and value pairs")
    elseif(_apick_mode MATCHES "^SINGLE:(.*)$")
      set(arg_problem "${CMAKE_MATCH_1} wants a value")
    endif()
  endif()
  if(NOT arg_SUITE)
    set(arg_SUITE AutoPickIntegration::auto_pick_integration)
  endif()
endmacro()

# From the arguments that _apick_read_call read: `environment` (the caller's ENVIRONMENT),
# `environment_modification`, `labels` (ours and the caller's), `properties` (the other
# properties as set_tests_properties words, each value whole, with our resource lock unless the
# caller gave one) and `extra_args` (EXTRA_ARGS, with the --hook-timeout that a TIMEOUT calls
# for). Stops the configure on a value that cannot work.
macro(_apick_prepare_call)
  _apick_check_extra_args("${arg_EXTRA_ARGS}")
  set(environment "")
  set(environment_modification "")
  set(labels suite ${arg_LABELS})
  set(properties "")
  set(timeout "")
  set(lock_given FALSE)
  set(_apick_index 0)
  while(_apick_index LESS arg_property_count)
    set(_apick_name "${arg_property_name_${_apick_index}}")
    set(_apick_value "${arg_property_value_${_apick_index}}")
    math(EXPR _apick_index "${_apick_index} + 1")
    # Appended as the text it is: an entry that holds an escaped ';' stays one entry.
    if(_apick_name STREQUAL "ENVIRONMENT")
      list(APPEND environment "${_apick_value}")
    elseif(_apick_name STREQUAL "ENVIRONMENT_MODIFICATION")
      list(APPEND environment_modification "${_apick_value}")
    elseif(_apick_name STREQUAL "LABELS")
      list(APPEND labels "${_apick_value}")
    else()
      if(_apick_name STREQUAL "TIMEOUT")
        set(timeout "${_apick_value}")
      elseif(_apick_name STREQUAL "RESOURCE_LOCK")
        set(lock_given TRUE)
      endif()
      # The value whole, as one bracket argument: a list stays one value.
      _apick_bracket(_apick_quoted "${_apick_value}")
      string(APPEND properties " ${_apick_name} ${_apick_quoted}")
    endif()
  endwhile()
  # The scenarios of one suite run one tool at a time; CTest running several tests at once
  # (-j) would break that between the cases of one registration and between registrations, so
  # every test of the suite in a build holds one lock.
  if(NOT lock_given)
    string(APPEND properties " RESOURCE_LOCK [=[auto_pick_integration]=]")
  endif()

  set(extra_args ${arg_EXTRA_ARGS})
  if(DEFINED arg_OUTSIDE_HOME)
    if(NOT arg_OUTSIDE_HOME MATCHES "^(report|fail)$")
      message(FATAL_ERROR "auto_pick_integration_add_tests: OUTSIDE_HOME '${arg_OUTSIDE_HOME}' "
                          "is no mode of --outside-home; OUTSIDE_HOME takes report or fail")
    endif()
    if("--outside-home" IN_LIST extra_options)
      message(FATAL_ERROR "auto_pick_integration_add_tests: OUTSIDE_HOME and EXTRA_ARGS "
                          "--outside-home both given; give one")
    endif()
    list(APPEND extra_args --outside-home "${arg_OUTSIDE_HOME}")
  endif()
  if(NOT timeout STREQUAL "")
    if(NOT timeout MATCHES "^[0-9]+(\\.[0-9]*)?$")
      message(FATAL_ERROR "auto_pick_integration_add_tests: TIMEOUT '${timeout}' is no number "
                          "of seconds")
    endif()
    string(REGEX REPLACE "\\..*" "" whole_seconds "${timeout}")
    # Room for the suite's start, the tool's 2 seconds between SIGTERM and SIGKILL, and the
    # removal of the home, in each round of --repeat. An emulated suite starts, ends and cleans
    # up several times slower (and an emulated tool with it), so it gets half the time for that.
    get_target_property(suite_emulator "${arg_SUITE}" CROSSCOMPILING_EMULATOR)
    if(extra_repeat GREATER whole_seconds)
      # More rounds than seconds leave none a second, and math() would not take every count.
      set(hook_timeout 0)
      set(rule "less than a second for each of the ${extra_repeat} rounds")
    elseif(suite_emulator)
      math(EXPR hook_timeout "${whole_seconds} / 2 / ${extra_repeat}")
      set(rule "half of it, as the suite runs under an emulator")
    else()
      math(EXPR hook_timeout "(${whole_seconds} - ${whole_seconds} / 10) / ${extra_repeat} - 3")
      set(rule "a tenth less, less 3 seconds for each round")
    endif()
    if(NOT extra_repeat EQUAL 1 AND NOT extra_repeat GREATER whole_seconds)
      string(APPEND rule ", shared by the ${extra_repeat} rounds of --repeat ${extra_repeat}")
    endif()
    if(extra_hook_timeout STREQUAL "")
      if(hook_timeout LESS 1)
        message(FATAL_ERROR "auto_pick_integration_add_tests: TIMEOUT ${timeout} leaves the "
                            "suite no time to end the tool itself before CTest kills it "
                            "(--hook-timeout ${rule}); give more")
      endif()
      list(APPEND extra_args --hook-timeout ${hook_timeout})
    elseif(extra_hook_timeout GREATER hook_timeout)
      message(FATAL_ERROR "auto_pick_integration_add_tests: EXTRA_ARGS --hook-timeout "
                          "${extra_hook_timeout} lets a hanging tool outlast TIMEOUT "
                          "${timeout}, and CTest would kill the suite and leave the tool's home "
                          "behind; at most ${hook_timeout} fits (${rule}), or leave "
                          "--hook-timeout out to get that")
    endif()
  endif()
endmacro()

# The registration itself, once TOOL is a target or an existing path. ARGV0 is the file that
# holds the call; the call's arguments follow.
function(_apick_add_tests_resolved call_file)
  set(_apick_argc ${ARGC})
  set(_apick_first 1)
  _apick_read_call()
  _apick_prepare_call()
  if(NOT arg_NAME)
    get_target_property(aliased "${arg_SUITE}" ALIASED_TARGET)
    if(aliased)
      set(suite_name "${aliased}")
    else()
      string(REGEX REPLACE "^.*::" "" suite_name "${arg_SUITE}")
    endif()
    set(readable "${arg_TEST_PREFIX}${suite_name}${arg_TEST_SUFFIX}")
    string(MAKE_C_IDENTIFIER "${readable}" arg_NAME)
    # Prefixes such as `good.` and `good_` become one identifier; the hash keeps their files
    # apart.
    if(NOT arg_NAME STREQUAL readable)
      string(MD5 readable_hash "${readable}")
      string(SUBSTRING "${readable_hash}" 0 8 readable_hash)
      string(APPEND arg_NAME "_${readable_hash}")
    endif()
  endif()
  set(name_key "${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}")
  set(where "${CMAKE_CURRENT_SOURCE_DIR} (TOOL ${arg_TOOL}, TEST_PREFIX '${arg_TEST_PREFIX}', "
            "TEST_SUFFIX '${arg_TEST_SUFFIX}')")
  string(JOIN "" where ${where})
  get_property(earlier GLOBAL PROPERTY AUTO_PICK_INTEGRATION_NAME_${name_key})
  if(earlier)
    message(FATAL_ERROR "auto_pick_integration_add_tests: the call in ${where} and the one in "
                        "${earlier} both have the NAME ${arg_NAME}, so their listings would "
                        "share files; give one a NAME of its own")
  endif()
  set_property(GLOBAL PROPERTY AUTO_PICK_INTEGRATION_NAME_${name_key} "${where}")

  set(launcher "${arg_LAUNCHER}")
  if(TARGET "${arg_TOOL}")
    get_target_property(type "${arg_TOOL}" TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      message(FATAL_ERROR "auto_pick_integration_add_tests: TOOL ${arg_TOOL} is a ${type} "
                          "target, not an executable")
    endif()
    set(tool "$<TARGET_FILE:${arg_TOOL}>")
    # qemu-user runs the suite, but a program that the suite starts is the kernel's to start,
    # which without binfmt_misc cannot run the target's programs; wine starts a Windows program
    # that a Windows program starts by itself.
    if(NOT arg_LAUNCHER_GIVEN AND NOT arg_NO_LAUNCHER AND CMAKE_CROSSCOMPILING
       AND NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
      get_target_property(emulator "${arg_TOOL}" CROSSCOMPILING_EMULATOR)
      if(emulator)
        set(launcher "${emulator}")
      endif()
    endif()
  elseif(arg_TOOL MATCHES "^\\$<")
    set(tool "${arg_TOOL}")
  else()
    get_filename_component(tool "${arg_TOOL}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${tool}" OR IS_DIRECTORY "${tool}")
      _apick_call_lines(at "${call_file}" "${arg_TOOL}")
      message(FATAL_ERROR "auto_pick_integration_add_tests: TOOL ${arg_TOOL} (the call at "
                          "${at}) names no target (up to the end of "
                          "${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt) and no file (${tool})")
    endif()
    if(NOT arg_LAUNCHER_GIVEN AND NOT arg_NO_LAUNCHER AND CMAKE_CROSSCOMPILING)
      _apick_foreign_program(foreign "${tool}")
      if(foreign)
        _apick_call_lines(at "${call_file}" "${arg_TOOL}")
        set(example "")
        if(CMAKE_CROSSCOMPILING_EMULATOR)
          list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " example)
          set(example ", such as the toolchain's emulator: LAUNCHER ${example}")
        endif()
        message(FATAL_ERROR "auto_pick_integration_add_tests: TOOL ${arg_TOOL} (the call at "
                            "${at}) is ${foreign}, which the suite cannot start by itself; give "
                            "the call a LAUNCHER that starts it${example} (or NO_LAUNCHER if "
                            "this machine starts it after all)")
      endif()
    endif()
  endif()

  # Joined as text: list(INSERT) would split the caller's entries again at an escaped ';'.
  set(ours "BUILD_EXE_yurn=${tool}")
  if(NOT "${launcher}" STREQUAL "")
    list(JOIN launcher " " launcher)
    string(APPEND ours ";BUILD_TARGET_RUNNER=${launcher}")
  endif()
  if("${environment}" STREQUAL "")
    set(environment "${ours}")
  else()
    set(environment "${ours};${environment}")
  endif()

  # Whatever the shell that runs CTest holds must not decide how the tool starts: without
  # launcher words the variable is removed from each test's environment. ENVIRONMENT_MODIFICATION
  # applies after ENVIRONMENT, so the removal stays out of the way of a runner that the caller's
  # own ENVIRONMENT sets.
  if(NOT environment MATCHES "(^|;)BUILD_TARGET_RUNNER=")
    list(PREPEND environment_modification "BUILD_TARGET_RUNNER=unset:")
  endif()
  if(environment_modification)
    _apick_bracket(quoted "${environment_modification}")
    string(APPEND properties " ENVIRONMENT_MODIFICATION ${quoted}")
  endif()

  set(xml_output_dir "")
  if(DEFINED arg_XML_OUTPUT_DIR)
    get_filename_component(xml_output_dir "${arg_XML_OUTPUT_DIR}" ABSOLUTE
                            BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  # A JUnit report names its test, so that the reports of two registrations of one case stay
  # apart where CI merges them; a --junit-name of the caller's own stands.
  set(junit_name OFF)
  if((DEFINED arg_XML_OUTPUT_DIR OR extra_format STREQUAL "junit")
     AND NOT "--junit-name" IN_LIST extra_options)
    set(junit_name ON)
  endif()

  # The environment as one argument, so that an entry holding an escaped ';' stays one entry.
  get_property(source_root GLOBAL PROPERTY APICK_SOURCE_ROOT)
  get_target_property(suite_imported "${arg_SUITE}" IMPORTED)
  set(cross_system "")
  if(CMAKE_CROSSCOMPILING AND NOT suite_imported)
    set(cross_system "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  apick_discover_cases(TARGET "${arg_SUITE}" NAME "${arg_NAME}"
                       TEST_PREFIX "${arg_TEST_PREFIX}"
                       TEST_SUFFIX "${arg_TEST_SUFFIX}"
                       EXTRA_ARGS ${extra_args}
                       PROPERTIES_TEXT "${properties}"
                       XML_OUTPUT_DIR "${xml_output_dir}"
                       JUNIT_NAME ${junit_name}
                       CROSS_SYSTEM "${cross_system}"
                       ENVIRONMENT_TEXT "${environment}"
                       LABELS ${labels}
                       SOURCE_ROOT "${source_root}")
endfunction()

# Sets `out` to where the calls of auto_pick_integration_add_tests in `file` are, as
# "file:line": those whose text holds `tool`, or all of them when none does (TOOL came from a
# variable). A deferred call runs after its folder's CMakeLists.txt, where CMake itself can only
# say "DEFERRED".
function(_apick_call_lines out file tool)
  set(found "")
  set(all "")
  if(EXISTS "${file}")
    file(READ "${file}" text)
    set(number 0)
    set(open "")
    string(APPEND text "\n")
    while(NOT text STREQUAL "")
      string(FIND "${text}" "\n" end)
      string(SUBSTRING "${text}" 0 ${end} line)
      math(EXPR next "${end} + 1")
      string(SUBSTRING "${text}" ${next} -1 text)
      math(EXPR number "${number} + 1")
      string(TOLOWER "${line}" lower)
      if(lower MATCHES "^[ \t]*auto_pick_integration_add_tests[ \t]*\\(")
        set(open "${number}")
        list(APPEND all "${file}:${number}")
      endif()
      if(NOT open STREQUAL "")
        string(FIND "${line}" "${tool}" at)
        if(NOT at EQUAL -1 AND NOT "${file}:${open}" IN_LIST found)
          list(APPEND found "${file}:${open}")
        endif()
        if(line MATCHES "\\)[ \t]*(#.*)?$")
          set(open "")
        endif()
      endif()
    endwhile()
  endif()
  if(NOT found)
    set(found ${all})
  endif()
  if(NOT found)
    set(found "${file}")
  endif()
  list(JOIN found " or " found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Sets `out` to what `program` is when it is an ELF program for another machine than the one
# that runs CMake (whose own program tells), else to "".
function(_apick_foreign_program out program)
  set(${out} "" PARENT_SCOPE)
  file(READ "${program}" head LIMIT 20 HEX)
  file(READ "${CMAKE_COMMAND}" host LIMIT 20 HEX)
  if(NOT head MATCHES "^7f454c46" OR NOT host MATCHES "^7f454c46")
    return()
  endif()
  # The class and byte order (bytes 4 and 5) and e_machine (bytes 18 and 19).
  foreach(text IN ITEMS head host)
    string(SUBSTRING "${${text}}" 8 4 ${text}_class)
    string(SUBSTRING "${${text}}" 36 4 ${text}_machine)
  endforeach()
  if(NOT head_class STREQUAL host_class OR NOT head_machine STREQUAL host_machine)
    string(CONCAT what "an ELF program for another machine (e_machine bytes ${head_machine}, "
                  "where this machine's are ${host_machine})")
    set(${out} "${what}" PARENT_SCOPE)
  endif()
endfunction()

# Stops the configure on an EXTRA_ARGS word that would make a test select, list or run other
# cases than its own (or none, and pass): only options that change how the one case runs or
# reports are taken. --junit comes from XML_OUTPUT_DIR. A value the suite would refuse (so that
# every test failed) stops it too. Sets, in the caller's scope, extra_repeat (1 by default),
# extra_hook_timeout and extra_format (empty when not given) and extra_options (the options
# given).
function(_apick_check_extra_args words)
  get_property(with_value GLOBAL PROPERTY APICK_EXTRA_ARGS_WITH_VALUE)
  get_property(flags GLOBAL PROPERTY APICK_EXTRA_ARGS_FLAGS)
  set(value_of "")
  set(given "")
  set(repeat 1)
  set(hook_timeout "")
  set(format "")
  foreach(word IN LISTS words)
    set(value "")
    if(NOT value_of STREQUAL "")
      set(option "${value_of}")
      set(value "${word}")
      set(value_of "")
    else()
      string(REGEX REPLACE "=.*" "" option "${word}")
      if(option IN_LIST with_value)
        list(APPEND given "${option}")
        if(NOT word MATCHES "=")
          set(value_of "${word}")
          continue()
        endif()
        string(REGEX REPLACE "^[^=]*=" "" value "${word}")
      elseif(word IN_LIST flags)
        list(APPEND given "${word}")
        if(NOT word STREQUAL "--keep-home")
          set(format terse)
        endif()
        continue()
      else()
        message(FATAL_ERROR "auto_pick_integration_add_tests: EXTRA_ARGS '${word}' would "
                            "change which cases a test runs, or make it run none and pass; "
                            "EXTRA_ARGS takes only ${with_value} with their values and ${flags}")
      endif()
    endif()
    # The suite's own rules for these values, so that a wrong one stops here rather than failing
    # every test.
    get_property(rule GLOBAL PROPERTY APICK_EXTRA_ARGS_RULE_${option})
    set(valid TRUE)
    if(rule MATCHES "^([0-9]+)\\.\\.([0-9]*)$")
      # Taken before the next MATCHES sets CMAKE_MATCH_<n> again.
      set(low "${CMAKE_MATCH_1}")
      set(high "${CMAKE_MATCH_2}")
      if(NOT value MATCHES "^0*[1-9][0-9]*$" OR value LESS low
         OR (NOT high STREQUAL "" AND value GREATER high))
        set(valid FALSE)
      endif()
    elseif(rule MATCHES "[|]")
      if(NOT value MATCHES "^(${rule})$")
        set(valid FALSE)
      endif()
    elseif(value STREQUAL "")
      set(valid FALSE)
    endif()
    if(NOT valid)
      get_property(expected GLOBAL PROPERTY APICK_EXTRA_ARGS_EXPECTED_${option})
      message(FATAL_ERROR "auto_pick_integration_add_tests: EXTRA_ARGS ${option} '${value}' "
                          "would make every test fail; the suite takes ${expected}")
    endif()
    if(option STREQUAL "--repeat")
      set(repeat "${value}")
    elseif(option STREQUAL "--hook-timeout")
      set(hook_timeout "${value}")
    elseif(option STREQUAL "--format")
      set(format "${value}")
    endif()
  endforeach()
  if(NOT value_of STREQUAL "")
    message(FATAL_ERROR "auto_pick_integration_add_tests: EXTRA_ARGS ${value_of} wants a value")
  endif()
  # Leading zeros off, for math().
  foreach(number IN ITEMS repeat hook_timeout)
    if(NOT "${${number}}" STREQUAL "")
      string(REGEX REPLACE "^0+" "" ${number} "${${number}}")
    endif()
  endforeach()
  set(extra_repeat "${repeat}" PARENT_SCOPE)
  set(extra_hook_timeout "${hook_timeout}" PARENT_SCOPE)
  set(extra_format "${format}" PARENT_SCOPE)
  set(extra_options "${given}" PARENT_SCOPE)
endfunction()
