# auto_pick_integration_add_tests(TOOL <yurn target or path>
#                                 [LAUNCHER [word...]]
#                                 [TEST_PREFIX <prefix>] [TEST_SUFFIX <suffix>]
#                                 [EXTRA_ARGS arg...]
#                                 [PROPERTIES name value...]
#                                 [LABELS label...]
#                                 [XML_OUTPUT_DIR <dir>]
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
# BUILD_TARGET_RUNNER and must not hold spaces of their own. Without LAUNCHER, a TOOL target of
# a cross build is started through its CROSSCOMPILING_EMULATOR, as qemu-user without binfmt_misc
# cannot start a program that the emulated suite starts; not for Windows, where wine starts the
# tool by itself. LAUNCHER with no words starts the tool directly. Without launcher words, a
# BUILD_TARGET_RUNNER in CTest's own environment is removed from each test's (unless PROPERTIES
# ENVIRONMENT sets one), so the verdict does not depend on the shell that runs CTest.
#
# EXTRA_ARGS go to the suite after `--exact <case>`; only options that change how the case runs
# or reports are taken (see _apick_check_extra_args). PROPERTIES are set on each test
# (ENVIRONMENT and LABELS are added to ours). With a TIMEOUT among them and no --hook-timeout in
# EXTRA_ARGS, the suite ends the tool itself with --hook-timeout a few seconds short of it (half
# of it when the suite runs under an emulator, whose start and clean-up are slow), so
# that the case fails with the tool's output and the suite removes its home and ends the tool
# before CTest kills the suite, which would leave both behind. XML_OUTPUT_DIR (relative: to the
# calling build folder) receives the suite's own JUnit report of each test, as <test name>.xml
# (a '/' in the name makes a subfolder). TEST_PREFIX, TEST_SUFFIX and NAME hold no ';'.
#
# The cases come from the suite's own listing when CTest runs (see SuiteDiscovery.cmake), so a
# newer suite brings its new cases without a change here. SUITE defaults to
# AutoPickIntegration::auto_pick_integration, which both the installed package and our source
# tree (add_subdirectory, FetchContent) define. NAME (default: TEST_PREFIX, the SUITE target's
# name and TEST_SUFFIX, made a C identifier, with a short hash of them when that changed them)
# names the listing's files and the placeholder tests of a failed listing; two calls of one NAME
# in a folder stop the configure.

# Our source tree, when this file is read from it; empty for an installed package, whose case
# locations then point nowhere.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../tests/auto_pick_integration.cpp")
  get_filename_component(_apick_source_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
else()
  set(_apick_source_root "")
endif()
set_property(GLOBAL PROPERTY APICK_SOURCE_ROOT "${_apick_source_root}")
unset(_apick_source_root)

include("${CMAKE_CURRENT_LIST_DIR}/SuiteDiscovery.cmake")

function(auto_pick_integration_add_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TOOL;SUITE;NAME;TEST_PREFIX;TEST_SUFFIX;XML_OUTPUT_DIR"
                        "LAUNCHER;EXTRA_ARGS;PROPERTIES;LABELS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "auto_pick_integration_add_tests: unexpected arguments: "
                        "${arg_UNPARSED_ARGUMENTS}")
  endif()
  if("${arg_TOOL}" STREQUAL "")
    message(FATAL_ERROR "auto_pick_integration_add_tests: TOOL must name the yurn to test, as "
                        "an executable target or a path")
  endif()
  if(NOT arg_SUITE)
    set(arg_SUITE AutoPickIntegration::auto_pick_integration)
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
  _apick_check_extra_args("${arg_EXTRA_ARGS}")
  list(LENGTH arg_PROPERTIES property_words)
  math(EXPR odd "${property_words} % 2")
  if(odd)
    message(FATAL_ERROR "auto_pick_integration_add_tests: PROPERTIES must be name and value "
                        "pairs; got: ${arg_PROPERTIES}")
  endif()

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

  # Every argument, quoted so that lists inside one (an ENVIRONMENT value) survive the call.
  set(call "_apick_add_tests_resolved(")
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

# The registration itself, once TOOL is a target or an existing path.
function(_apick_add_tests_resolved)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TOOL;SUITE;NAME;TEST_PREFIX;TEST_SUFFIX;XML_OUTPUT_DIR"
                        "LAUNCHER;EXTRA_ARGS;PROPERTIES;LABELS")
  if(NOT arg_SUITE)
    set(arg_SUITE AutoPickIntegration::auto_pick_integration)
  endif()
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

  set(launcher_given FALSE)
  if(DEFINED arg_LAUNCHER OR "LAUNCHER" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    set(launcher_given TRUE)
  endif()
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
    if(NOT launcher_given AND CMAKE_CROSSCOMPILING AND NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
      get_target_property(emulator "${arg_TOOL}" CROSSCOMPILING_EMULATOR)
      if(emulator)
        set(arg_LAUNCHER "${emulator}")
      endif()
    endif()
  elseif(arg_TOOL MATCHES "^\\$<")
    set(tool "${arg_TOOL}")
  else()
    get_filename_component(tool "${arg_TOOL}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${tool}" OR IS_DIRECTORY "${tool}")
      message(FATAL_ERROR "auto_pick_integration_add_tests: TOOL ${arg_TOOL} names no target "
                          "(up to the end of ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt) and no "
                          "file (${tool})")
    endif()
  endif()

  set(environment "BUILD_EXE_yurn=${tool}")
  if(arg_LAUNCHER)
    foreach(word IN LISTS arg_LAUNCHER)
      if(word MATCHES " " OR word STREQUAL "")
        message(FATAL_ERROR "auto_pick_integration_add_tests: LAUNCHER word '${word}' is empty "
                            "or holds a space; the suite splits its launcher on spaces")
      endif()
    endforeach()
    list(JOIN arg_LAUNCHER " " launcher)
    list(APPEND environment "BUILD_TARGET_RUNNER=${launcher}")
  endif()
  # Whatever the shell that runs CTest holds must not decide how the tool starts: without
  # launcher words the variable is removed from each test's environment.
  set(environment_modification "")

  set(labels suite ${arg_LABELS})
  set(properties "")
  set(timeout "")
  set(pending_name "")
  foreach(word IN LISTS arg_PROPERTIES)
    if(pending_name STREQUAL "")
      set(pending_name "${word}")
      continue()
    endif()
    if(pending_name STREQUAL "ENVIRONMENT")
      list(APPEND environment ${word})
    elseif(pending_name STREQUAL "ENVIRONMENT_MODIFICATION")
      list(APPEND environment_modification ${word})
    elseif(pending_name STREQUAL "LABELS")
      list(APPEND labels ${word})
    else()
      if(pending_name STREQUAL "TIMEOUT")
        set(timeout "${word}")
      endif()
      # The value whole, as one bracket argument: a list stays one value.
      _apick_bracket(quoted "${word}")
      string(APPEND properties " ${pending_name} ${quoted}")
    endif()
    set(pending_name "")
  endforeach()

  # ENVIRONMENT_MODIFICATION applies after ENVIRONMENT, so the removal stays out of the way of a
  # runner that the caller's own ENVIRONMENT sets.
  if(NOT environment MATCHES "(^|;)BUILD_TARGET_RUNNER=")
    list(PREPEND environment_modification "BUILD_TARGET_RUNNER=unset:")
  endif()
  if(environment_modification)
    _apick_bracket(quoted "${environment_modification}")
    string(APPEND properties " ENVIRONMENT_MODIFICATION ${quoted}")
  endif()

  set(extra_args ${arg_EXTRA_ARGS})
  if(NOT timeout STREQUAL "" AND NOT extra_args MATCHES "(^|;)--hook-timeout")
    if(NOT timeout MATCHES "^[0-9]+(\\.[0-9]*)?$")
      message(FATAL_ERROR "auto_pick_integration_add_tests: TIMEOUT '${timeout}' is no number "
                          "of seconds")
    endif()
    string(REGEX REPLACE "\\..*" "" whole_seconds "${timeout}")
    # Room for the suite's start, the tool's 2 seconds between SIGTERM and SIGKILL, and the
    # removal of the home. An emulated suite starts, ends and cleans up several times slower
    # (and an emulated tool with it), so it gets half the time for that.
    get_target_property(suite_emulator "${arg_SUITE}" CROSSCOMPILING_EMULATOR)
    if(suite_emulator OR (CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR))
      math(EXPR hook_timeout "${whole_seconds} / 2")
      set(rule "half of it, as the suite runs under an emulator")
    else()
      math(EXPR hook_timeout "${whole_seconds} - 3 - ${whole_seconds} / 10")
      set(rule "3 seconds and a tenth less")
    endif()
    if(hook_timeout LESS 1)
      message(FATAL_ERROR "auto_pick_integration_add_tests: TIMEOUT ${timeout} leaves the "
                          "suite no time to end the tool itself before CTest kills it (--hook-timeout "
                          "${rule}); give more, or --hook-timeout in EXTRA_ARGS")
    endif()
    list(APPEND extra_args --hook-timeout ${hook_timeout})
  endif()

  set(xml_output_dir "")
  if(DEFINED arg_XML_OUTPUT_DIR)
    get_filename_component(xml_output_dir "${arg_XML_OUTPUT_DIR}" ABSOLUTE
                            BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  endif()

  get_property(source_root GLOBAL PROPERTY APICK_SOURCE_ROOT)
  apick_discover_cases(TARGET "${arg_SUITE}" NAME "${arg_NAME}"
                       TEST_PREFIX "${arg_TEST_PREFIX}"
                       TEST_SUFFIX "${arg_TEST_SUFFIX}"
                       EXTRA_ARGS ${extra_args}
                       PROPERTIES_TEXT "${properties}"
                       XML_OUTPUT_DIR "${xml_output_dir}"
                       ENVIRONMENT ${environment}
                       LABELS ${labels}
                       SOURCE_ROOT "${source_root}")
endfunction()

# Stops the configure on an EXTRA_ARGS word that would make a test select, list or run other
# cases than its own (or none, and pass): only options that change how the one case runs or
# reports are taken. --junit comes from XML_OUTPUT_DIR.
function(_apick_check_extra_args words)
  set(with_value --hook-timeout --format --color --repeat --test-threads)
  set(flags --keep-home --quiet -q)
  set(value_of "")
  foreach(word IN LISTS words)
    if(NOT value_of STREQUAL "")
      set(value_of "")
      continue()
    endif()
    string(REGEX REPLACE "=.*" "" option "${word}")
    if(option IN_LIST with_value)
      if(NOT word MATCHES "=")
        set(value_of "${word}")
      endif()
    elseif(NOT word IN_LIST flags)
      message(FATAL_ERROR "auto_pick_integration_add_tests: EXTRA_ARGS '${word}' would change "
                          "which cases a test runs, or make it run none and pass; EXTRA_ARGS "
                          "takes only ${with_value} with their values and ${flags}")
    endif()
  endforeach()
  if(NOT value_of STREQUAL "")
    message(FATAL_ERROR "auto_pick_integration_add_tests: EXTRA_ARGS ${value_of} wants a value")
  endif()
endfunction()
