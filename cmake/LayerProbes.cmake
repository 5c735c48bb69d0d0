# The layer_views test: a file planted in a layer that includes a header of a layer it may not
# build on fails to compile with that layer's own settings, while a file that includes what it
# may compiles. Each planted file is an object library of its own, left out of the build, which
# the test builds alone (cmake/LayerProbeTest.cmake).
set(probe_dir ${PROJECT_BINARY_DIR}/layer_probes)
if(WIN32)
  set(backend_header platform/windows/utf16.hpp)
else()
  set(backend_header platform/posix/signals.hpp)
endif()
# NAME;LIBRARY;HEADER;EXPECT, EXPECT being "compiles" or "refused".
set(probes
    "core_includes_runner|apick_platform_core|platform/runner/case_context.hpp|refused"
    "core_includes_backend|apick_platform_core|${backend_header}|refused"
    "runner_includes_backend|apick_platform_runner|${backend_header}|refused"
    "support_includes_backend|apick_suite_support|${backend_header}|refused"
    "runner_includes_core|apick_platform_runner|platform/core/error.hpp|compiles")
set(probe_args "")
foreach(probe IN LISTS probes)
  string(REPLACE "|" ";" fields "${probe}")
  list(GET fields 0 name)
  list(GET fields 1 library)
  list(GET fields 2 header)
  list(GET fields 3 expect)
  set(source ${probe_dir}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
  add_library(apick_probe_${name} OBJECT EXCLUDE_FROM_ALL ${source})
  # What the library's own sources compile with: what it links, and its own include roots
  # (which for a backend are private to it).
  target_link_libraries(apick_probe_${name} PRIVATE ${library})
  get_target_property(own_roots ${library} INCLUDE_DIRECTORIES)
  if(own_roots)
    target_include_directories(apick_probe_${name} PRIVATE ${own_roots})
  endif()
  list(APPEND probe_args "apick_probe_${name}|${header}|${expect}")
endforeach()
list(JOIN probe_args "," probe_list)
add_test(NAME layer_views
         COMMAND ${CMAKE_COMMAND} -DBINARY_DIR=${PROJECT_BINARY_DIR} "-DPROBES=${probe_list}"
                 -P ${PROJECT_SOURCE_DIR}/cmake/LayerProbeTest.cmake)
# It runs the build in the build folder, as the tests that run CTest over it do.
set_tests_properties(layer_views PROPERTIES LABELS selftest RESOURCE_LOCK apick_build_folder)
