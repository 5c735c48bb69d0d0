# apick_discover_cases(TARGET <target>
#                      [NAME <name>]
#                      [TEST_PREFIX prefix] [TEST_SUFFIX suffix]
#                      [EXTRA_ARGS arg...]
#                      [ENVIRONMENT NAME=VALUE...] [ENVIRONMENT_TEXT "NAME=VALUE;..."]
#                      [LABELS label...]
#                      [PROPERTIES_TEXT " NAME [=[value]=]..."]
#                      [XML_OUTPUT_DIR dir] [JUNIT_NAME ON|OFF]
#                      [CROSS_SYSTEM "system processor"]
#                      [SOURCE_ROOT dir]
#                      [DISCOVERY_TIMEOUT seconds])
#
# Registers every case of a case-runner executable as a CTest test of its own, named as the
# case between TEST_PREFIX and TEST_SUFFIX, which runs `<target> --exact <case> EXTRA_ARGS...`
# with ENVIRONMENT, LABELS and the properties of PROPERTIES_TEXT (set_tests_properties words,
# written as they are). ENVIRONMENT_TEXT gives the environment as one list instead, whose
# entries may hold an escaped ';'. With XML_OUTPUT_DIR, each test also writes its JUnit report
# there, to <test name>.xml. With JUNIT_NAME, each test's JUnit report (XML_OUTPUT_DIR's, or
# one that EXTRA_ARGS asks for) names its testsuites and classnames after the test.
#
# The names come from the executable's own listing (`--list --format json`), taken when CTest
# loads the tests and again whenever the executable, this registration or this file is newer
# than the last listing, so that the case table is never copied by hand into the build. A case
# the runner marks ignored is registered disabled, with its ignore message in the test's output.
#
# A run that cannot list must not look like an empty, passing suite: when the executable is
# not built, CTest sees a failing test <target>_NOT_BUILT; when the listing fails or lists no
# case, a failing test <target>_NOT_DISCOVERED whose output is the listing's own. NAME, which
# defaults to the target's name, stands for <target> in those names and in the listing's files.
#
# With SOURCE_ROOT, each test's DEF_SOURCE_LINE points at where its case is defined there.
#
# A target with a CROSSCOMPILING_EMULATOR (set from CMAKE_CROSSCOMPILING_EMULATOR, as for a
# Windows build run under wine) is listed and run through it. CROSS_SYSTEM names the system that
# a target built for another machine runs on: when such a target has no emulator and cannot be
# listed, the failing test says so first.
#
# With a multi-configuration generator, each configuration keeps its own listing; run CTest
# with -C <config>. Without one, a failing test <target>_NOT_AVAILABLE says so, as CTest says it
# for its own tests.
#
# ENVIRONMENT values and LABELS may hold generator expressions; LABELS must not hold ';', and an
# ENVIRONMENT entry only an escaped one (\;).

function(apick_discover_cases)
  cmake_parse_arguments(
    PARSE_ARGV 0 arg ""
    "TARGET;NAME;SOURCE_ROOT;DISCOVERY_TIMEOUT;TEST_PREFIX;TEST_SUFFIX;PROPERTIES_TEXT;XML_OUTPUT_DIR;JUNIT_NAME;CROSS_SYSTEM;ENVIRONMENT_TEXT"
    "ENVIRONMENT;LABELS;EXTRA_ARGS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "apick_discover_cases: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TARGET OR NOT TARGET "${arg_TARGET}")
    message(FATAL_ERROR "apick_discover_cases: TARGET must name an executable target; got "
                        "'${arg_TARGET}'")
  endif()
  if(NOT arg_NAME)
    set(arg_NAME "${arg_TARGET}")
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    # Listing only prints the table; the bound is there so that a hung executable fails the
    # test run instead of stalling it.
    set(arg_DISCOVERY_TIMEOUT 60)
  endif()

  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}")
  if(multi_config)
    set(config_suffix "-$<CONFIG>")
  else()
    set(config_suffix "")
  endif()

  if(DEFINED arg_ENVIRONMENT_TEXT)
    set(arg_ENVIRONMENT "${arg_ENVIRONMENT_TEXT}")
  endif()
  _apick_bracket(q_environment "${arg_ENVIRONMENT}")
  _apick_bracket(q_labels "${arg_LABELS}")
  _apick_bracket(q_module "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  # The suite's extra arguments as the words of add_test, each quoted whole.
  set(extra_args_text "")
  foreach(word IN LISTS arg_EXTRA_ARGS)
    _apick_bracket(q_word "${word}")
    string(APPEND extra_args_text " ${q_word}")
  endforeach()
  set(args_text "")
  foreach(pair IN ITEMS
          "NAME;${arg_NAME}"
          "EXECUTABLE;$<TARGET_FILE:${arg_TARGET}>"
          "CASES_FILE;${base}_cases${config_suffix}.cmake"
          "LOG_FILE;${base}_discovery${config_suffix}.log"
          "REGISTRATION_FILE;${base}_include${config_suffix}.cmake"
          "SOURCE_ROOT;${arg_SOURCE_ROOT}"
          "TEST_PREFIX;${arg_TEST_PREFIX}"
          "TEST_SUFFIX;${arg_TEST_SUFFIX}"
          "EXTRA_ARGS_TEXT;${extra_args_text}"
          "PROPERTIES_TEXT;${arg_PROPERTIES_TEXT}"
          "XML_OUTPUT_DIR;${arg_XML_OUTPUT_DIR}"
          "JUNIT_NAME;${arg_JUNIT_NAME}"
          "CROSS_SYSTEM;${arg_CROSS_SYSTEM}"
          "TIMEOUT;${arg_DISCOVERY_TIMEOUT}"
          "EMULATOR;$<TARGET_PROPERTY:${arg_TARGET},CROSSCOMPILING_EMULATOR>"
          "CMAKE_COMMAND;${CMAKE_COMMAND}"
          "MODULE;${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
    list(GET pair 0 key)
    # The value whole, even when it holds a ';' (a property's list).
    string(LENGTH "${key};" key_length)
    string(SUBSTRING "${pair}" ${key_length} -1 value)
    _apick_bracket(quoted "${value}")
    string(APPEND args_text "  ${key} ${quoted}\n")
  endforeach()

  file(GENERATE
       OUTPUT "${base}_include${config_suffix}.cmake"
       CONTENT "# Generated by apick_discover_cases: lists ${arg_NAME}'s cases when CTest loads them.
include(${q_module})
_apick_register_listed_cases(
${args_text}  ENVIRONMENT ${q_environment}
  LABELS ${q_labels})
")

  if(multi_config)
    # Without -C (or with a configuration the build has not got) CTest has no executable to
    # list; its NOT_AVAILABLE command makes it say "Test not available without configuration"
    # and fail, as for the tests it declares itself.
    file(WRITE "${base}_include.cmake"
         "if(NOT \"\${CTEST_CONFIGURATION_TYPE}\" STREQUAL \"\"
   AND EXISTS \"${base}_include-\${CTEST_CONFIGURATION_TYPE}.cmake\")
  include(\"${base}_include-\${CTEST_CONFIGURATION_TYPE}.cmake\")
else()
  add_test([=[${arg_NAME}_NOT_AVAILABLE]=] NOT_AVAILABLE)
  set_tests_properties([=[${arg_NAME}_NOT_AVAILABLE]=] PROPERTIES LABELS ${q_labels})
endif()
")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# Sets `out` to `value` as a bracket argument whose delimiter does not occur in the value.
function(_apick_bracket out value)
  set(equals "=")
  while(value MATCHES "\\]${equals}\\]")
    string(APPEND equals "=")
  endwhile()
  set(${out} "[${equals}[${value}]${equals}]" PARENT_SCOPE)
endfunction()

# Runs at test time, inside CTest: refreshes the listing when it is stale and declares the
# tests it names, or a failing placeholder that says why there are none.
function(_apick_register_listed_cases)
  cmake_parse_arguments(
    PARSE_ARGV 0 arg ""
    "NAME;EXECUTABLE;CASES_FILE;LOG_FILE;REGISTRATION_FILE;SOURCE_ROOT;TIMEOUT;EMULATOR;CMAKE_COMMAND;MODULE;TEST_PREFIX;TEST_SUFFIX;EXTRA_ARGS_TEXT;PROPERTIES_TEXT;XML_OUTPUT_DIR;JUNIT_NAME;CROSS_SYSTEM;ENVIRONMENT"
    "LABELS")
  # The environment came as one value, kept as written: an entry holding an escaped ';' stays
  # one entry. LABELS came as one argument holding a list, which the parsing keeps as one
  # escaped item.
  list(JOIN arg_LABELS ";" arg_LABELS)
  if(NOT EXISTS "${arg_EXECUTABLE}")
    add_test("${arg_NAME}_NOT_BUILT" "${arg_NAME}_NOT_BUILT")
    set_tests_properties("${arg_NAME}_NOT_BUILT" PROPERTIES LABELS "${arg_LABELS}")
    return()
  endif()
  if(NOT EXISTS "${arg_CASES_FILE}"
     OR "${arg_EXECUTABLE}" IS_NEWER_THAN "${arg_CASES_FILE}"
     OR "${arg_REGISTRATION_FILE}" IS_NEWER_THAN "${arg_CASES_FILE}"
     OR "${arg_MODULE}" IS_NEWER_THAN "${arg_CASES_FILE}")
    file(REMOVE "${arg_CASES_FILE}")
    _apick_write_cases_file()
  endif()
  if(EXISTS "${arg_CASES_FILE}")
    if(NOT "${arg_XML_OUTPUT_DIR}" STREQUAL "")
      # The suite writes its report there but makes no folders.
      file(MAKE_DIRECTORY "${arg_XML_OUTPUT_DIR}")
    endif()
    include("${arg_CASES_FILE}")
    return()
  endif()
  set(name "${arg_NAME}_NOT_DISCOVERED")
  add_test("${name}" "${arg_CMAKE_COMMAND}" "-DAPICK_DISCOVERY_LOG=${arg_LOG_FILE}" -P
           "${arg_MODULE}")
  set_tests_properties("${name}" PROPERTIES LABELS "${arg_LABELS}")
endfunction()

# Lists the executable's cases into CASES_FILE; on failure writes LOG_FILE and no CASES_FILE.
# A macro, so that it sees the caller's parsed arguments.
macro(_apick_write_cases_file)
  get_filename_component(listing_dir "${arg_CASES_FILE}" DIRECTORY)
  list(JOIN arg_EMULATOR " " listing_command)
  string(STRIP "${listing_command} ${arg_EXECUTABLE} --list --format json" listing_command)
  execute_process(
    COMMAND ${arg_EMULATOR} "${arg_EXECUTABLE}" --list --format json
    WORKING_DIRECTORY "${listing_dir}"
    TIMEOUT ${arg_TIMEOUT}
    RESULT_VARIABLE listing_result
    OUTPUT_VARIABLE listing_out
    ERROR_VARIABLE listing_err)
  set(listing_problem "")
  if(NOT listing_result STREQUAL "0" AND NOT arg_CROSS_SYSTEM STREQUAL ""
     AND "${arg_EMULATOR}" STREQUAL "")
    # Without an emulator this machine cannot run it, and whatever the attempt printed (a shell
    # reading it as a script, say) would hide why.
    string(CONCAT listing_problem
        "the suite is built for another machine (${arg_CROSS_SYSTEM}) and has no "
        "CROSSCOMPILING_EMULATOR to run it with (the listing ended with: ${listing_result}); set "
        "CMAKE_CROSSCOMPILING_EMULATOR in the toolchain file, or take in a suite installed for "
        "this machine (find_package) and start the tool through LAUNCHER")
  elseif(NOT listing_result STREQUAL "0")
    set(listing_problem "the listing ended with: ${listing_result}")
  else()
    _apick_cases_from_listing("${listing_out}" cases_text listing_problem)
  endif()
  if(NOT listing_problem STREQUAL "")
    file(WRITE "${arg_LOG_FILE}"
         "cannot list the cases of ${arg_NAME}: ${listing_problem}\n"
         "command: ${listing_command}\n"
         "standard output:\n${listing_out}\n"
         "standard error:\n${listing_err}\n")
  else()
    file(REMOVE "${arg_LOG_FILE}")
    # Written whole under a temporary name, so that an interrupted write is never taken for a
    # listing.
    file(WRITE "${arg_CASES_FILE}.tmp" "${cases_text}")
    file(RENAME "${arg_CASES_FILE}.tmp" "${arg_CASES_FILE}")
  endif()
endmacro()

# Turns the JSON listing into add_test lines; sets `problem` instead when the listing is not
# one discovered event per case followed by a count that matches them.
function(_apick_cases_from_listing listing out_text out_problem)
  # A cross-compiled suite runs through its emulator (wine for Windows), as CTest's add_test
  # would start it.
  set(q_executable "")
  foreach(word IN LISTS arg_EMULATOR ITEMS "${arg_EXECUTABLE}")
    _apick_bracket(q_word "${word}")
    string(APPEND q_executable "${q_executable_separator}${q_word}")
    set(q_executable_separator " ")
  endforeach()
  _apick_bracket(q_environment "${arg_ENVIRONMENT}")
  _apick_bracket(q_labels "${arg_LABELS}")
  set(text "# Cases listed by ${arg_EXECUTABLE}\n")
  set(count 0)
  set(announced "")
  # Line by line rather than as a list, which would split at semicolons and mind brackets.
  string(APPEND listing "\n")
  while(NOT listing STREQUAL "")
    string(FIND "${listing}" "\n" end)
    string(SUBSTRING "${listing}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${listing}" ${next} -1 listing)
    if(line STREQUAL "")
      continue()
    endif()
    string(JSON type ERROR_VARIABLE json_error GET "${line}" type)
    if(json_error)
      set(${out_problem} "not a JSON event: ${line} (${json_error})" PARENT_SCOPE)
      return()
    endif()
    if(type STREQUAL "suite")
      string(JSON announced ERROR_VARIABLE json_error GET "${line}" test_count)
      continue()
    endif()
    string(JSON name ERROR_VARIABLE json_error GET "${line}" name)
    string(JSON ignored ERROR_VARIABLE ignored_error GET "${line}" ignored)
    string(JSON source ERROR_VARIABLE source_error GET "${line}" source_path)
    string(JSON start_line ERROR_VARIABLE line_error GET "${line}" start_line)
    if(json_error OR ignored_error OR name STREQUAL "")
      set(${out_problem} "a case event without a name or ignored flag: ${line}" PARENT_SCOPE)
      return()
    endif()
    _apick_bracket(q_name "${name}")
    _apick_bracket(q_test "${arg_TEST_PREFIX}${name}${arg_TEST_SUFFIX}")
    set(junit_text "")
    if(arg_JUNIT_NAME)
      _apick_bracket(q_junit_name "${arg_TEST_PREFIX}${name}${arg_TEST_SUFFIX}")
      set(junit_text " --junit-name ${q_junit_name}")
    endif()
    if(NOT "${arg_XML_OUTPUT_DIR}" STREQUAL "")
      set(junit "${arg_XML_OUTPUT_DIR}/${arg_TEST_PREFIX}${name}${arg_TEST_SUFFIX}.xml")
      _apick_bracket(q_junit "${junit}")
      string(APPEND junit_text " --junit ${q_junit}")
      # A '/' in the test name puts the report in a subfolder, which the suite does not make.
      get_filename_component(junit_dir "${junit}" DIRECTORY)
      if(NOT junit_dir STREQUAL arg_XML_OUTPUT_DIR)
        _apick_bracket(q_junit_dir "${junit_dir}")
        string(APPEND text "file(MAKE_DIRECTORY ${q_junit_dir})\n")
      endif()
    endif()
    string(APPEND text
           "add_test(${q_test} ${q_executable} --exact ${q_name}${arg_EXTRA_ARGS_TEXT}${junit_text})\n"
           "set_tests_properties(${q_test} PROPERTIES ENVIRONMENT ${q_environment}"
           " LABELS ${q_labels}${arg_PROPERTIES_TEXT}")
    if(NOT "${arg_SOURCE_ROOT}" STREQUAL "" AND NOT source_error AND NOT line_error)
      # Where the case is defined, for the IDEs that read this property.
      _apick_bracket(q_where "${arg_SOURCE_ROOT}/${source}:${start_line}")
      string(APPEND text " DEF_SOURCE_LINE ${q_where}")
    endif()
    if(ignored STREQUAL "ON")
      string(APPEND text " DISABLED TRUE")
    endif()
    string(APPEND text ")\n")
    math(EXPR count "${count} + 1")
  endwhile()
  if(count EQUAL 0)
    set(${out_problem} "the listing names no case" PARENT_SCOPE)
  elseif(NOT announced STREQUAL "${count}")
    set(${out_problem} "the listing names ${count} cases but counts '${announced}'" PARENT_SCOPE)
  else()
    set(${out_text} "${text}" PARENT_SCOPE)
  endif()
endfunction()

# Run as a script by the placeholder test of a failed listing: shows why, and fails.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED APICK_DISCOVERY_LOG)
  if(EXISTS "${APICK_DISCOVERY_LOG}")
    file(READ "${APICK_DISCOVERY_LOG}" discovery_log)
  else()
    set(discovery_log "the listing failed, and its log ${APICK_DISCOVERY_LOG} is gone\n")
  endif()
  # NOTICE prints the log as it is; FATAL_ERROR would rewrap it.
  message(NOTICE "${discovery_log}")
  message(FATAL_ERROR "no case was registered because the listing failed")
endif()
