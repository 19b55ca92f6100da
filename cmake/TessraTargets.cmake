# How the repository builds and registers its test programs and fuzz targets: one place for their
# flags, labels, resource locks and discovery.
#
# Every ctest test carries labels from this set (`ctest -L unit`, `ctest -LE 'display|sound'`):
#   unit     needs no display, no sound server and no fixed port, and is quick
#   slow     needs nothing either, but takes a second or more (timing and load cases)
#   display  opens a window: needs an X display (Xvfb in scripts/test.sh)
#   sound    plays into or records from the shared PulseAudio test server; always holds the lock
#            "pulseaudio", so that no other test's sound lands in its captures
#   port     binds a fixed loopback port (PORTS n...); holds the lock "port_<n>" for each
#   fuzz     replays a fuzz target's committed corpus (testdata/fuzz/<target>/)
#   script   checks of the repository's shell scripts
# Tests on generated data that changes with a tool (the small-model check) label themselves as
# what they need, usually unit.

include_guard(GLOBAL)
include(GoogleTest)

set(TESSRA_TEST_LABELS unit slow display sound port fuzz script)
# `cmake --build --preset fuzz` builds this: every fuzz program and nothing else.
add_custom_target(tessra_fuzz_targets)
# Test discovery runs each program with --gtest_list_tests after the build; programs that load the
# inference runtime take a moment, more so on a loaded machine.
set(TESSRA_TEST_DISCOVERY_TIMEOUT 60)

# Checks a test group's labels and turns them, the fixed ports and the extra locks into the
# LABELS / RESOURCE_LOCK values of the group (in out_labels / out_locks).
function(_tessra_test_labels_and_locks context labels ports locks out_labels out_locks)
  if(NOT labels)
    message(FATAL_ERROR "${context}: every test needs LABELS (one or more of ${TESSRA_TEST_LABELS})")
  endif()
  foreach(label IN LISTS labels)
    if(NOT label IN_LIST TESSRA_TEST_LABELS)
      message(FATAL_ERROR "${context}: unknown test label '${label}' (known: ${TESSRA_TEST_LABELS})")
    endif()
  endforeach()
  if(ports AND NOT "port" IN_LIST labels)
    list(APPEND labels port)
  endif()
  if("port" IN_LIST labels AND NOT ports)
    message(FATAL_ERROR "${context}: label 'port' needs PORTS (the fixed ports the tests bind)")
  endif()
  if("unit" IN_LIST labels)
    foreach(label display sound port slow)
      if(label IN_LIST labels)
        message(FATAL_ERROR "${context}: a 'unit' test cannot also be '${label}'")
      endif()
    endforeach()
  endif()
  if("sound" IN_LIST labels)
    list(APPEND locks pulseaudio)
  endif()
  foreach(port IN LISTS ports)
    list(APPEND locks port_${port})
  endforeach()
  list(REMOVE_DUPLICATES locks)
  set(${out_labels} "${labels}" PARENT_SCOPE)
  set(${out_locks} "${locks}" PARENT_SCOPE)
endfunction()

# Appends ` NAME [==[value]==]` to the variable `text`: one property as CMake source, the value
# one bracket argument, so that a list value (two locks, two labels) stays one list.
macro(_tessra_append_property text name value)
  string(APPEND ${text} " ${name} [==[${value}]==]")
endmacro()

# Registers the GoogleTest cases of `target` that `filter` selects (a --gtest_filter; empty for
# all) with the given labels, locks, timeout and extra properties. The properties are applied by a
# ctest include file of our own after discovery (gtest_discover_tests would split list values).
# A filter that selects no test is a failing test of its own: a renamed case must not silently
# lose its labels and locks.
function(_tessra_register_gtests target filter labels ports locks timeout properties)
  _tessra_test_labels_and_locks("${target} (${filter})" "${labels}" "${ports}" "${locks}"
                                labels locks)
  get_property(group TARGET ${target} PROPERTY TESSRA_TEST_GROUPS)
  if(NOT group)
    set(group 0)
  endif()
  math(EXPR next "${group} + 1")
  set_property(TARGET ${target} PROPERTY TESSRA_TEST_GROUPS ${next})

  get_property(prefix TARGET ${target} PROPERTY TESSRA_TEST_PREFIX)
  set(list_var "${target}_${group}_TESTS")
  set(discover_args TEST_PREFIX "${prefix}" TEST_LIST ${list_var}
      DISCOVERY_TIMEOUT ${TESSRA_TEST_DISCOVERY_TIMEOUT})
  if(filter)
    list(APPEND discover_args TEST_FILTER "${filter}")
  endif()
  gtest_discover_tests(${target} ${discover_args})

  set(props_text "")
  _tessra_append_property(props_text LABELS "${labels}")
  if(locks)
    _tessra_append_property(props_text RESOURCE_LOCK "${locks}")
  endif()
  if(timeout)
    _tessra_append_property(props_text TIMEOUT "${timeout}")
  endif()
  # Further properties: name value pairs whose values are single items.
  set(is_name TRUE)
  foreach(item IN LISTS properties)
    if(is_name)
      set(name "${item}")
      set(is_name FALSE)
    else()
      _tessra_append_property(props_text "${name}" "${item}")
      set(is_name TRUE)
    endif()
  endforeach()
  set(stale_name "${prefix}${filter}.selects_no_test")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_group${group}_properties.cmake")
  file(WRITE "${script}.in"
    "if(${list_var})\n"
    "  set_tests_properties(\${${list_var}} PROPERTIES${props_text})\n"
    "elseif(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  add_test([==[${stale_name}]==] [==[${CMAKE_COMMAND}]==] -E false)\n"
    "  set_tests_properties([==[${stale_name}]==] PROPERTIES${props_text})\n"
    "endif()\n")
  file(GENERATE OUTPUT "${script}" INPUT "${script}.in")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# tessra_add_test(<name>
#   SOURCES <file>...             the test program's sources (GoogleTest; gtest_main is linked)
#   LIBRARIES <target>...         what it links (namespaced targets)
#   [INCLUDE_DIRS <dir>...] [DEFINITIONS <def>...] [DEPENDS <target>...]
#   [PREFIX <text>]               ctest name prefix; default "<name without _tests>."
#   LABELS <label>...             see the list at the top
#   [PORTS <port>...]             fixed ports the tests bind (label port, lock port_<n>)
#   [RESOURCE_LOCK <lock>...]     further locks
#   [TIMEOUT <seconds>]
#   [PROPERTIES <name> <value>...])  further test properties
# Builds the program and registers its cases. Cases that need other labels or locks are split off
# with tessra_test_cases(); the rest get what is given here.
function(tessra_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "PREFIX;TIMEOUT"
    "SOURCES;LIBRARIES;INCLUDE_DIRS;DEFINITIONS;DEPENDS;LABELS;PORTS;RESOURCE_LOCK;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tessra_add_test(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "tessra_add_test(${name}): no SOURCES")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)
  if(arg_INCLUDE_DIRS)
    target_include_directories(${name} PRIVATE ${arg_INCLUDE_DIRS})
  endif()
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  if(NOT DEFINED arg_PREFIX)
    string(REGEX REPLACE "_tests$" "" arg_PREFIX "${name}")
    string(APPEND arg_PREFIX ".")
  endif()
  set_property(TARGET ${name} PROPERTY TESSRA_TEST_PREFIX "${arg_PREFIX}")
  set_property(TARGET ${name} PROPERTY TESSRA_TEST_SPLIT "")
  # What the default group runs is known only after every tessra_test_cases() of this folder:
  # register it at the end of the folder.
  set_property(TARGET ${name} PROPERTY TESSRA_TEST_DEFAULT_LABELS "${arg_LABELS}")
  set_property(TARGET ${name} PROPERTY TESSRA_TEST_DEFAULT_PORTS "${arg_PORTS}")
  set_property(TARGET ${name} PROPERTY TESSRA_TEST_DEFAULT_LOCKS "${arg_RESOURCE_LOCK}")
  set_property(TARGET ${name} PROPERTY TESSRA_TEST_DEFAULT_TIMEOUT "${arg_TIMEOUT}")
  set_property(TARGET ${name} PROPERTY TESSRA_TEST_DEFAULT_PROPERTIES "${arg_PROPERTIES}")
  _tessra_test_labels_and_locks("tessra_add_test(${name})" "${arg_LABELS}" "${arg_PORTS}"
                                "${arg_RESOURCE_LOCK}" _labels _locks)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _tessra_register_default_group [[${name}]])")
endfunction()

function(_tessra_register_default_group name)
  get_property(split TARGET ${name} PROPERTY TESSRA_TEST_SPLIT)
  set(filter "")
  if(split)
    list(JOIN split ":" filter)
    set(filter "-${filter}")
  endif()
  get_property(labels TARGET ${name} PROPERTY TESSRA_TEST_DEFAULT_LABELS)
  get_property(ports TARGET ${name} PROPERTY TESSRA_TEST_DEFAULT_PORTS)
  get_property(locks TARGET ${name} PROPERTY TESSRA_TEST_DEFAULT_LOCKS)
  get_property(timeout TARGET ${name} PROPERTY TESSRA_TEST_DEFAULT_TIMEOUT)
  get_property(properties TARGET ${name} PROPERTY TESSRA_TEST_DEFAULT_PROPERTIES)
  _tessra_register_gtests(${name} "${filter}" "${labels}" "${ports}" "${locks}" "${timeout}"
                          "${properties}")
endfunction()

# tessra_test_cases(<test program> <gtest filter>
#   LABELS <label>... [PORTS <port>...] [RESOURCE_LOCK <lock>...] [TIMEOUT <seconds>]
#   [PROPERTIES <name> <value>...])
# Gives the cases that the filter selects (e.g. "PulseHost.*:RunTest.Say*") their own labels and
# locks; the program's other cases keep those of tessra_add_test().
function(tessra_test_cases name filter)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TIMEOUT" "LABELS;PORTS;RESOURCE_LOCK;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tessra_test_cases(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_property(is_test TARGET ${name} PROPERTY TESSRA_TEST_PREFIX SET)
  if(NOT is_test)
    message(FATAL_ERROR "tessra_test_cases(${name}): not a test program of tessra_add_test()")
  endif()
  if(filter STREQUAL "" OR filter MATCHES "^-")
    message(FATAL_ERROR "tessra_test_cases(${name}): give a positive filter, not '${filter}'")
  endif()
  string(REPLACE ":" ";" patterns "${filter}")
  set_property(TARGET ${name} APPEND PROPERTY TESSRA_TEST_SPLIT ${patterns})
  _tessra_register_gtests(${name} "${filter}" "${arg_LABELS}" "${arg_PORTS}"
                          "${arg_RESOURCE_LOCK}" "${arg_TIMEOUT}" "${arg_PROPERTIES}")
endfunction()

# tessra_add_script_test(NAME <name> COMMAND <command>... LABELS <label>...
#   [PORTS ...] [RESOURCE_LOCK ...] [TIMEOUT <seconds>] [PROPERTIES <name> <value>...])
# A test that is a command rather than a GoogleTest program (script checks, generator checks).
function(tessra_add_script_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;TIMEOUT"
                        "COMMAND;LABELS;PORTS;RESOURCE_LOCK;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_NAME OR NOT arg_COMMAND)
    message(FATAL_ERROR "tessra_add_script_test: needs NAME and COMMAND (got ${ARGV})")
  endif()
  _tessra_test_labels_and_locks("${arg_NAME}" "${arg_LABELS}" "${arg_PORTS}"
                                "${arg_RESOURCE_LOCK}" labels locks)
  add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND})
  set_tests_properties(${arg_NAME} PROPERTIES LABELS "${labels}")
  if(locks)
    set_tests_properties(${arg_NAME} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
  if(arg_TIMEOUT)
    set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_PROPERTIES)
    set_tests_properties(${arg_NAME} PROPERTIES ${arg_PROPERTIES})
  endif()
endfunction()

# tessra_add_fuzz_target(<name>        named <something>_fuzz
#   SOURCES <file>...                   defines LLVMFuzzerTestOneInput (and LLVMFuzzerInitialize)
#   LIBRARIES <target>...
#   [INCLUDE_DIRS <dir>...] [DEFINITIONS <def>...])
# With TESSRA_FUZZ (clang) a libFuzzer program; otherwise the same sources linked with the
# standalone runner (common/fuzz/fuzz_runner.cpp), and ctest replays the committed corpus
# testdata/fuzz/<name>/, which must exist: an input that once crashed stays a test.
# The list of fuzz programs is written to <build>/fuzz_targets.txt for scripts/fuzz.sh.
function(tessra_add_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES;INCLUDE_DIRS;DEFINITIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tessra_add_fuzz_target(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT name MATCHES "_fuzz$")
    message(FATAL_ERROR "tessra_add_fuzz_target(${name}): fuzz target names end in _fuzz")
  endif()
  set(corpus "${TESSRA_TESTDATA_DIR}/fuzz/${name}")
  file(GLOB seeds "${corpus}/*")
  if(NOT seeds)
    message(FATAL_ERROR "tessra_add_fuzz_target(${name}): no seed corpus in ${corpus}")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  if(arg_INCLUDE_DIRS)
    target_include_directories(${name} PRIVATE ${arg_INCLUDE_DIRS})
  endif()
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(TESSRA_FUZZ)
    # Everything is compiled with the fuzzer's coverage and the sanitizers (top-level file);
    # only the fuzz programs link libFuzzer's main.
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE tessra::fuzz_runner)
    tessra_add_script_test(NAME fuzz.${name} COMMAND ${name} "${corpus}" LABELS unit fuzz)
  endif()
  set_property(GLOBAL APPEND PROPERTY TESSRA_FUZZ_TARGETS ${name})
  add_dependencies(tessra_fuzz_targets ${name})
endfunction()

# Called once at the end of the top-level file: the list of fuzz programs, "name path" per line.
# A seed folder of testdata/fuzz/ that no target replays is a configure error too (a renamed or
# moved target must take its corpus along).
function(tessra_write_fuzz_target_list)
  get_property(targets GLOBAL PROPERTY TESSRA_FUZZ_TARGETS)
  file(GLOB corpora LIST_DIRECTORIES true "${TESSRA_TESTDATA_DIR}/fuzz/*")
  foreach(corpus IN LISTS corpora)
    get_filename_component(name "${corpus}" NAME)
    if(IS_DIRECTORY "${corpus}" AND NOT name IN_LIST targets)
      message(FATAL_ERROR "testdata/fuzz/${name}: no fuzz target of that name replays it")
    endif()
  endforeach()
  set(content "")
  foreach(t IN LISTS targets)
    string(APPEND content "${t} $<TARGET_FILE:${t}>\n")
  endforeach()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz_targets.txt" CONTENT "${content}")
endfunction()
