# auto_pick_integration_add_tests(TOOL <yurn target or path>
#                                 [LAUNCHER word...]
#                                 [SUITE <suite target>]
#                                 [NAME <name>])
#
# Registers each case of the suite as a CTest test of its own, named as the case and labelled
# `suite`, that runs the case against TOOL: an executable target of the calling project (its
# built file) or a path to a tool (a relative path is taken from the calling source folder).
# LAUNCHER words start the tool (an emulator, a wrapper); they reach the suite as
# BUILD_TARGET_RUNNER and must not hold spaces of their own.
#
# The cases come from the suite's own listing when CTest runs (see SuiteDiscovery.cmake), so a
# newer suite brings its new cases without a change here. SUITE defaults to
# AutoPickIntegration::auto_pick_integration, which both the installed package and our source
# tree (add_subdirectory, FetchContent) define. NAME (default: the SUITE target's name) names
# the listing's files and the placeholder tests of a failed listing; give each call in one
# folder its own.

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
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TOOL;SUITE;NAME" "LAUNCHER")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "auto_pick_integration_add_tests: unexpected arguments: "
                        "${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_TOOL STREQUAL "")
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
  if(NOT arg_NAME)
    get_target_property(aliased "${arg_SUITE}" ALIASED_TARGET)
    if(aliased)
      set(arg_NAME "${aliased}")
    else()
      string(REGEX REPLACE "^.*::" "" arg_NAME "${arg_SUITE}")
    endif()
  endif()

  if(TARGET "${arg_TOOL}")
    set(tool "$<TARGET_FILE:${arg_TOOL}>")
  elseif(arg_TOOL MATCHES "^\\$<")
    set(tool "${arg_TOOL}")
  else()
    get_filename_component(tool "${arg_TOOL}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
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

  get_property(source_root GLOBAL PROPERTY APICK_SOURCE_ROOT)
  apick_discover_cases(TARGET "${arg_SUITE}" NAME "${arg_NAME}"
                       ENVIRONMENT ${environment}
                       LABELS suite
                       SOURCE_ROOT "${source_root}")
endfunction()
