# qz_package(<target> <alias> DIR <folder> [EXCLUDE <regex>] LINKS <targets...>)
# One static library per package, built from every source in its folder (subfolders included),
# so that adding a module means adding its header and source and nothing else.
function(qz_package target alias)
  cmake_parse_arguments(ARG "" "DIR;EXCLUDE" "LINKS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC qz_common_cfg ${ARG_LINKS})
  else()
    # A package whose first module has not been written yet.
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE qz_common_cfg ${ARG_LINKS})
  endif()
  add_library(${alias} ALIAS ${target})
  qz_layer_folder(${target} "${ARG_DIR}")
endfunction()

# qz_tests(<folder> [LABEL <label>] [PREFIX <prefix>] [DEPENDS <targets...>] LINKS <targets...>)
# The tests of a folder (a room) go into few programs, as each program's link costs seconds:
# every <name>_test.cpp into <room>_tests, its tests labelled "unit", every <name>_itest.cpp into
# <room>_itests, labelled "integration" (real servers on loopback, real files, real tools), where
# <room> is the folder's path under tests/ with "_" for "/" (node/pipeline: node_pipeline_tests).
# LABEL puts every file of the folder into <room>_tests with that label. A file's own name, with
# PREFIX in front (a folder whose files share names with another's), is the test file's name in
# the build: qz_test_file() and scripts/test --tsan find its program by it. DEPENDS are built
# first (the programs that end-to-end tests drive).
function(qz_tests folder)
  cmake_parse_arguments(ARG "" "LABEL;PREFIX" "LINKS;DEPENDS" ${ARGN})
  file(RELATIVE_PATH room "${PROJECT_SOURCE_DIR}/tests" "${folder}")
  string(REPLACE "/" "_" room "${room}")
  file(GLOB unit CONFIGURE_DEPENDS "${folder}/*_test.cpp")
  file(GLOB integration CONFIGURE_DEPENDS "${folder}/*_itest.cpp")
  set(common PREFIX "${ARG_PREFIX}" LINKS ${ARG_LINKS} DEPENDS ${ARG_DEPENDS})
  if(ARG_LABEL)
    qz_test_program(${room}_tests SOURCES ${unit} ${integration} ${common})
    set(programs ${room}_tests)
    set(labels ${ARG_LABEL})
  else()
    qz_test_program(${room}_tests SOURCES ${unit} ${common})
    qz_test_program(${room}_itests SOURCES ${integration} ${common})
    set(programs ${room}_tests ${room}_itests)
    set(labels unit integration)
  endif()
  foreach(program label IN ZIP_LISTS programs labels)
    if(NOT TARGET ${program})
      continue()
    endif()
    # One variable per property: gtest_discover_tests flattens the property list, so a second
    # "A=1;B=2" entry of ENVIRONMENT would be lost. A program lists its tests when ctest starts;
    # on a loaded machine (or under a sanitizer) that takes far longer than CMake's default
    # 5 s limit, and one listing over the limit stops the whole run.
    gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS ${label} ENVIRONMENT "QZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "QZ_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()

# qz_test_program(<program> SOURCES <files...> [PREFIX <prefix>] [DEPENDS <targets...>] LINKS <targets...>)
# One test program of the given test files (none: no program), on the tests' own main
# (tests/support/main/test_main.cpp: --source_file=<file> runs the tests of one file). The files
# are compiled a few at a time as one translation unit (qz_unity_build), so the headers they
# share are read and their templates made once per batch rather than once per file. In a batch
# the anonymous namespaces of its files are one: a file whose own helpers, constants or fixtures
# take a name that another file of the folder gives in the same namespace keeps them in a
# namespace named after the file (qz::s3::s3_upload_itest).
set(QZ_UNITY_BATCH 8 CACHE STRING "How many files of a test program or stand-in make one translation unit (0: all, 1: each its own)")

# qz_unity_build(<target>): the target's sources compiled QZ_UNITY_BATCH at a time as one
# translation unit (tests and stand-ins: code whose files share heavy headers).
function(qz_unity_build target)
  if(NOT QZ_UNITY_BATCH EQUAL 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QZ_UNITY_BATCH})
  endif()
endfunction()
function(qz_test_program program)
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;LINKS;DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  list(SORT ARG_SOURCES)
  add_executable(${program} ${ARG_SOURCES})
  target_link_libraries(${program} PRIVATE qz_common_cfg ${ARG_LINKS} qz_test_main)
  qz_unity_build(${program})
  if(ARG_DEPENDS)
    add_dependencies(${program} ${ARG_DEPENDS})
  endif()
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(name "${src}" NAME_WE)
    get_filename_component(file "${src}" NAME)
    set_property(GLOBAL PROPERTY QZ_TEST_FILE_${ARG_PREFIX}${name} ${program})
    set_property(GLOBAL APPEND PROPERTY QZ_TEST_FILES "${ARG_PREFIX}${name} ${program} ${file}")
  endforeach()
endfunction()

# qz_test_file(<name> [OPTIONAL] [LINKS <targets...>] [DEPENDS <targets...>] [DEFINITIONS <definitions...>])
# What the tests of one file need beyond their folder's: the links, the programs built first and
# the definitions, given to the program that holds the file (named as qz_tests names it). A
# file that does not exist is an error unless OPTIONAL.
function(qz_test_file name)
  cmake_parse_arguments(ARG "OPTIONAL" "" "LINKS;DEPENDS;DEFINITIONS" ${ARGN})
  get_property(program GLOBAL PROPERTY QZ_TEST_FILE_${name})
  if(NOT program)
    if(NOT ARG_OPTIONAL)
      message(FATAL_ERROR "qz_test_file: no test file is named ${name}")
    endif()
    return()
  endif()
  if(ARG_LINKS)
    target_link_libraries(${program} PRIVATE ${ARG_LINKS})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${program} ${ARG_DEPENDS})
  endif()
  if(ARG_DEFINITIONS)
    target_compile_definitions(${program} PRIVATE ${ARG_DEFINITIONS})
  endif()
endfunction()
