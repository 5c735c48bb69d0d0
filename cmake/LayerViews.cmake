# apick_layer_view(VIEW LAYER...)
#
# Makes the folder VIEW an include root that holds the headers of the named layers of
# platform/ (core, posix, windows, runner) and nothing else: for each header
# platform/LAYER/NAME, a file VIEW/platform/LAYER/NAME that includes it by its full path. A
# target given VIEW as its include root finds "platform/core/error.hpp" as before, while an
# include of a layer that is not in its view fails to compile, as any missing header does. The
# headers stay beside their sources; only the one-line forwarders live in the build folder.
# Headers in sub-folders, ".h" headers and test headers are forwarded alike. A forwarder whose
# header is gone is removed, so that a deleted header cannot still be found through its view.
function(apick_layer_view view)
  set(platform_dir ${PROJECT_SOURCE_DIR}/platform)
  set(wanted "")
  foreach(layer IN LISTS ARGN)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${platform_dir}
         ${platform_dir}/${layer}/*.hpp ${platform_dir}/${layer}/*.h)
    foreach(header IN LISTS headers)
      set(forwarder ${view}/platform/${header})
      list(APPEND wanted ${forwarder})
      set(content "#include \"${platform_dir}/${header}\"\n")
      set(old "")
      if(EXISTS ${forwarder})
        file(READ ${forwarder} old)
      endif()
      # Written only when it changes, so that a configure rebuilds nothing that did not change.
      if(NOT old STREQUAL content)
        file(WRITE ${forwarder} "${content}")
      endif()
    endforeach()
  endforeach()
  file(GLOB_RECURSE present ${view}/platform/*)
  foreach(forwarder IN LISTS present)
    if(NOT forwarder IN_LIST wanted)
      file(REMOVE ${forwarder})
    endif()
  endforeach()
endfunction()
