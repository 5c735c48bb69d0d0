# cmake -DSOURCE_DIR=<tree> [-DSTAMP=<file>] -P CheckLayers.cmake
#
# Fails, naming each offending line, when a source or header includes a layer that its own layer
# may not build on; writes STAMP when all is well, so that the build runs it again only when a
# file changed. The layers, each building on those listed after the arrow only:
#   platform/core     -> core                     (portable: no system header of a backend, nor
#                                                  a backend's own macro)
#   platform/posix    -> core, posix
#   platform/windows  -> core, windows
#   platform/runner   -> core, runner             (never a backend: it runs on both)
#   tests/support     -> core, runner, support
#   tests             -> core, runner, support    (the suite)
# The build enforces the same through each layer's include roots (cmake/LayerViews.cmake); this
# reads the text as a second opinion, and refuses what no include root can stop: a path with a
# ".." part or an absolute one, in either form of include, which reaches around the roots, and
# in the portable layers (all but the backends) a system's own header or a backend's own macro. Sub-folders and ".h" headers are
# read too. A test's own sources (*_test.cpp, *_test_child.cpp, ...) are left out, since a test
# program links every layer and a backend's test looks through the system's own calls; a test
# header (*_test.hpp, *_test_file.hpp, ...) is held to its layer's includes, which its users
# rely on, but may include a test framework's headers.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers.cmake: give the tree to check with -DSOURCE_DIR=<folder>")
endif()

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

set(layer_dirs platform/core platform/posix platform/windows platform/runner tests/support tests)
set(name_platform/core core)
set(name_platform/posix posix)
set(name_platform/windows windows)
set(name_platform/runner runner)
set(name_tests/support support)
set(name_tests suite)
# How high a layer sits; the two backends sit side by side.
set(rank_core 0)
set(rank_posix 1)
set(rank_windows 1)
set(rank_runner 2)
set(rank_support 3)
set(rank_suite 4)
set(allowed_core core)
set(allowed_posix core posix)
set(allowed_windows core windows)
set(allowed_runner core runner)
set(allowed_support core runner support)
set(allowed_suite core runner support suite)

# The layers that run unchanged on every system.
set(portable_layers core runner support suite)
# The C library's own headers, which portable code may include beside the C++ library's; with
# the compiler's intrinsics (*intrin.h), they are all the headers in angle brackets with an
# extension that portable code has.
set(c_headers assert.h ctype.h errno.h fenv.h float.h inttypes.h limits.h locale.h math.h
    setjmp.h stdarg.h stddef.h stdint.h stdio.h stdlib.h string.h time.h uchar.h wchar.h
    wctype.h)
# Macros that only a backend's build defines or reads.
set(backend_macros APICK_LINUX_FAST_PATHS UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
    _WIN32_WINNT)
list(JOIN backend_macros "|" backend_macro_pattern)

# The layer that a quoted include names, or "" for none of ours.
function(layer_of_include header out)
  set(layer "")
  if(header MATCHES "^platform/(core|posix|windows|runner)/")
    set(layer ${CMAKE_MATCH_1})
  elseif(header MATCHES "^support/")
    set(layer support)
  elseif(header MATCHES "^auto_pick_integration")
    set(layer suite)
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

set(problems "")
foreach(dir IN LISTS layer_dirs)
  set(layer ${name_${dir}})
  set(patterns "${SOURCE_DIR}/${dir}/*.cpp" "${SOURCE_DIR}/${dir}/*.hpp" "${SOURCE_DIR}/${dir}/*.h")
  if(dir STREQUAL "tests")
    # The suite's folder holds the support's, which is a layer of its own.
    file(GLOB files ${patterns})
  else()
    file(GLOB_RECURSE files ${patterns})
  endif()
  list(SORT files)
  foreach(file IN LISTS files)
    get_filename_component(base ${file} NAME_WE)
    get_filename_component(extension ${file} LAST_EXT)
    # A test's own file: NAME_test, NAME_test_child, NAME_test_file and the like.
    set(test_file OFF)
    if(base MATCHES "_test(_[a-z_]+)?$")
      set(test_file ON)
    endif()
    if(test_file AND NOT extension STREQUAL ".hpp")
      continue()
    endif()
    set(portable OFF)
    if(layer IN_LIST portable_layers AND NOT test_file)
      set(portable ON)
    endif()
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
    # One list element a line, never empty, so that the count gives the line's number; what
    # would split or join elements (";", "[", "]", "\\") matters to no include.
    file(READ ${file} content)
    string(REGEX REPLACE "[][;\\\r]" " " content "${content}")
    string(REPLACE "\n" " ;" lines "${content}")
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      set(header "")
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(header ${CMAKE_MATCH_1})
        set(shown_header "${header}")
        set(angled OFF)
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
        set(header ${CMAKE_MATCH_1})
        set(shown_header "<${header}>")
        set(angled ON)
      endif()
      if(NOT header STREQUAL "")
        layer_of_include(${header} other)
        if(header MATCHES "(^|[/\\])\\.\\.([/\\]|$)")
          list(APPEND problems
               "${shown}:${number}: ${layer} may not include ${shown_header} (a \"..\" path reaches around the include roots)")
        elseif(header MATCHES "^([/\\]|[A-Za-z]:)")
          list(APPEND problems
               "${shown}:${number}: ${layer} may not include ${shown_header} (an absolute path reaches around the include roots)")
        elseif(other AND NOT other IN_LIST allowed_${layer})
          if(rank_${layer} LESS rank_${other})
            set(why "${layer} sits below ${other}")
          else()
            set(below ${allowed_${layer}})
            list(REMOVE_ITEM below ${layer})
            list(JOIN below ", " builds_on)
            set(why "${layer} builds on ${builds_on} only")
          endif()
          list(APPEND problems "${shown}:${number}: ${layer} may not include ${shown_header} (${why})")
        elseif(angled AND portable AND NOT other AND header MATCHES "\\."
               AND NOT header IN_LIST c_headers AND NOT header MATCHES "intrin\\.h$")
          list(APPEND problems
               "${shown}:${number}: ${layer} may not include <${header}> (a system's own header belongs in its backend)")
        endif()
      endif()
      if(portable)
        # What precedes a line comment; the macros named in prose are no use of them.
        string(REGEX REPLACE "//.*$" "" code "${line}")
        if(code MATCHES "(^|[^A-Za-z0-9_])(${backend_macro_pattern})([^A-Za-z0-9_]|$)")
          list(APPEND problems
               "${shown}:${number}: ${layer} may not use ${CMAKE_MATCH_2} (a backend's own macro)")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  foreach(problem IN LISTS problems)
    message(NOTICE "${problem}")
  endforeach()
  list(LENGTH problems count)
  message(FATAL_ERROR "${count} include(s) reach a layer that may not be built on")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
