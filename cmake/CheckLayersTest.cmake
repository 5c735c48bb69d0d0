# cmake -DSOURCE_DIR=<our tree> -DWORK_DIR=<scratch folder> -P CheckLayersTest.cmake
#
# CheckLayers.cmake passes our own tree, and refuses a small tree with one upward reach of each
# kind, naming each line and why.
cmake_minimum_required(VERSION 3.25)

set(check ${CMAKE_CURRENT_LIST_DIR}/CheckLayers.cmake)

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -P ${check}
                RESULT_VARIABLE result ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "our own tree was refused:\n${output}")
endif()

set(tree ${WORK_DIR}/planted)
file(REMOVE_RECURSE ${tree})
# A file of each layer that is all right, and one that reaches too far.
file(WRITE ${tree}/platform/core/text.hpp "#include <string.h>\n#include <vector>\n#include <emmintrin.h>\n")
file(WRITE ${tree}/platform/core/temp.cpp
     "#include \"platform/core/text.hpp\"\n// APICK_LINUX_FAST_PATHS, in prose, is no use of it; [a;b]\n#include \"platform/runner/case_context.hpp\"\n")
file(WRITE ${tree}/platform/core/spawn.cpp "#include <unistd.h>\n#if defined(APICK_LINUX_FAST_PATHS)\n#endif\n")
file(WRITE ${tree}/platform/core/spawn_test.cpp "#include <unistd.h>\n#include \"platform/posix/x.hpp\"\n")
file(WRITE ${tree}/platform/posix/thread_posix.cpp "#include \"platform/core/text.hpp\"\n#include \"platform/windows/utf16.hpp\"\n")
file(WRITE ${tree}/platform/runner/reporter.cpp "#include \"platform/core/text.hpp\"\n#include \"platform/posix/signals.hpp\"\n")
file(WRITE ${tree}/tests/support/hook.cpp "#include \"platform/runner/case_context.hpp\"\n#include \"support/fail.hpp\"\n\n#include  \"platform/windows/utf16.hpp\"\n")
# What the text scan once let through: a runner's relative path into a backend, a system header
# outside core, files in sub-folders, ".h" headers and test headers.
file(WRITE ${tree}/platform/runner/junit.cpp "#include \"../posix/signals.hpp\"\n#include <unistd.h>\n")
file(WRITE ${tree}/platform/runner/parts/queue.hpp "#include \"platform/posix/thread.hpp\"\n")
file(WRITE ${tree}/platform/core/legacy.h "#include \"platform/runner/reporter.hpp\"\n")
file(WRITE ${tree}/platform/core/tree_test.hpp "#include <unistd.h>\n#include \"platform/posix/file_descriptor.hpp\"\n")
# A way around the roots in angle brackets, an absolute path, and one of our layers in angle
# brackets, which is judged as the layer it is.
file(WRITE ${tree}/platform/posix/signals_posix.cpp "#include <../runner/platform/runner/case_context.hpp>\n#include <sys/types.h>\n")
file(WRITE ${tree}/platform/core/error.cpp "#include \"/src/platform/runner/case_context.hpp\"\n#include <platform/runner/case_context.hpp>\n#include \"C:/src/x.hpp\"\n")
file(WRITE ${tree}/tests/auto_pick_integration.cpp "#include \"support/hook.hpp\"\n#include \"platform/posix/signals.hpp\"\n")

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${check}
                RESULT_VARIABLE result ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "a tree with upward includes passed:\n${output}")
endif()
set(expected
    "platform/core/spawn.cpp:1: core may not include <unistd.h> (a system's own header belongs in its backend)"
    "platform/core/spawn.cpp:2: core may not use APICK_LINUX_FAST_PATHS (a backend's own macro)"
    "platform/core/temp.cpp:3: core may not include platform/runner/case_context.hpp (core sits below runner)"
    "platform/posix/thread_posix.cpp:2: posix may not include platform/windows/utf16.hpp (posix builds on core only)"
    "platform/runner/reporter.cpp:2: runner may not include platform/posix/signals.hpp (runner builds on core only)"
    "tests/support/hook.cpp:4: support may not include platform/windows/utf16.hpp (support builds on core, runner only)"
    "tests/auto_pick_integration.cpp:2: suite may not include platform/posix/signals.hpp (suite builds on core, runner, support only)"
    "platform/runner/junit.cpp:1: runner may not include ../posix/signals.hpp (a \"..\" path reaches around the include roots)"
    "platform/runner/junit.cpp:2: runner may not include <unistd.h> (a system's own header belongs in its backend)"
    "platform/runner/parts/queue.hpp:1: runner may not include platform/posix/thread.hpp (runner builds on core only)"
    "platform/core/legacy.h:1: core may not include platform/runner/reporter.hpp (core sits below runner)"
    "platform/core/tree_test.hpp:2: core may not include platform/posix/file_descriptor.hpp (core sits below posix)"
    "platform/posix/signals_posix.cpp:1: posix may not include <../runner/platform/runner/case_context.hpp> (a \"..\" path reaches around the include roots)"
    "platform/core/error.cpp:1: core may not include /src/platform/runner/case_context.hpp (an absolute path reaches around the include roots)"
    "platform/core/error.cpp:2: core may not include <platform/runner/case_context.hpp> (core sits below runner)"
    "platform/core/error.cpp:3: core may not include C:/src/x.hpp (an absolute path reaches around the include roots)"
    "16 include(s)")
foreach(line IN LISTS expected)
  string(FIND "${output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the refusal: ${line}\nit said:\n${output}")
  endif()
endforeach()
string(REGEX MATCHALL ": [a-z]+ may not (include|use) " refusals "${output}")
list(LENGTH refusals count)
if(NOT count EQUAL 16)
  message(FATAL_ERROR "expected 16 refusals, got ${count}:\n${output}")
endif()
file(REMOVE_RECURSE ${tree})
