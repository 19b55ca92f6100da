# Each library publishes its own headers, and only those. Its include root is a folder of the
# build tree, <build>/include_roots/<target>/, that holds <prefix>/ with one symbolic link per
# header of the library's folder: the folder's subfolders are left out, so a nested library
# (platform/gtk inside platform/, a test's own headers in tests/) is reachable only through its
# own root. A file that includes "audio/playback.h" therefore compiles only when its target links
# the audio library, directly or through a library that publishes it; no shared root of a whole
# source tree lets a missing link go unnoticed. Includes keep their spelling ("sorrely/core/tts.h",
# "platform/gtk/gtk_shell.h"), and a source file still finds its own folder's headers beside it.
#
# tessra_module_headers(<target> <prefix>
#   [DIRECTORY <dir>]        the folder whose headers the root holds (default: the current one)
#   [HEADERS <file>...])     only these headers of it (default: every *.h directly in it)
#   <prefix> is how includes spell the folder ("sorrely/core", "platform/gtk", "audio/tests"),
#   empty for none ("log_capture.h").
# The root is PUBLIC for a library (INTERFACE for a header-only one): the targets that link it
# see the headers. For a program (a test with helper headers of its own) it is PRIVATE.
# The links follow the folder at every build (a new or removed header reconfigures).

include_guard(GLOBAL)

set(TESSRA_INCLUDE_ROOTS_DIR "${CMAKE_BINARY_DIR}/include_roots")

function(tessra_module_headers target prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "DIRECTORY" "HEADERS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR
      "tessra_module_headers(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "tessra_module_headers(${target}): no such target")
  endif()
  get_property(done TARGET ${target} PROPERTY TESSRA_INCLUDE_ROOT SET)
  if(done)
    message(FATAL_ERROR "tessra_module_headers(${target}): the target has its root already")
  endif()
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  if(arg_DIRECTORY)
    get_filename_component(dir "${arg_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(arg_HEADERS)
    list(TRANSFORM arg_HEADERS PREPEND "${dir}/" OUTPUT_VARIABLE headers)
    foreach(header IN LISTS headers)
      if(NOT EXISTS "${header}")
        message(FATAL_ERROR "tessra_module_headers(${target}): no header ${header}")
      endif()
    endforeach()
  else()
    file(GLOB headers CONFIGURE_DEPENDS "${dir}/*.h")
    if(NOT headers)
      message(FATAL_ERROR "tessra_module_headers(${target}): no headers in ${dir}")
    endif()
  endif()

  set(root "${TESSRA_INCLUDE_ROOTS_DIR}/${target}")
  set(dest "${root}")
  if(NOT prefix STREQUAL "")
    string(APPEND dest "/${prefix}")
  endif()
  # Built afresh at each configure, so that a removed or renamed header leaves no link behind.
  # The build's dependency checks follow the links to the headers, so fresh links rebuild nothing.
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${dest}")
  foreach(header IN LISTS headers)
    get_filename_component(name "${header}" NAME)
    file(CREATE_LINK "${header}" "${dest}/${name}" SYMBOLIC)
  endforeach()

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  elseif(type STREQUAL "EXECUTABLE")
    set(scope PRIVATE)
  else()
    set(scope PUBLIC)
  endif()
  target_include_directories(${target} ${scope} "${root}")
  set_property(TARGET ${target} PROPERTY TESSRA_INCLUDE_ROOT "${root}")
endfunction()

# tessra_include_probe(<library> <header of it> <header it must not reach>)
# A probe that links <library> and includes the first header; scripts/tests/include_roots_test.py
# compiles it as it is (it must compile) and with the second header too (it must fail: the header
# is not found). The probes are never built.
function(tessra_include_probe library good bad)
  get_property(count GLOBAL PROPERTY TESSRA_INCLUDE_PROBES)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(GLOBAL PROPERTY TESSRA_INCLUDE_PROBES ${count})
  set(name tessra_include_probe_${count})
  add_library(${name} OBJECT EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/scripts/tests/include_probe.cpp")
  target_link_libraries(${name} PRIVATE ${library})
  target_compile_definitions(${name} PRIVATE TESSRA_PROBE_GOOD="${good}" TESSRA_PROBE_BAD="${bad}")
endfunction()
