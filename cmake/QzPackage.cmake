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
# Every <name>_test.cpp in the folder is one test program labelled "unit", every
# <name>_itest.cpp one labelled "integration" (real servers on loopback, real files, real
# tools); LABEL gives every program of the folder that label. PREFIX goes in front of the
# programs' names (a folder whose files share names with another's), DEPENDS are built first
# (the programs that end-to-end tests drive).
function(qz_tests folder)
  cmake_parse_arguments(ARG "" "LABEL;PREFIX" "LINKS;DEPENDS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${folder}/*_test.cpp" "${folder}/*_itest.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(name "${src}" NAME_WE)
    set(name "${ARG_PREFIX}${name}")
    if(ARG_LABEL)
      set(label ${ARG_LABEL})
    elseif(name MATCHES "_itest$")
      set(label integration)
    else()
      set(label unit)
    endif()
    add_executable(${name} "${src}")
    target_link_libraries(${name} PRIVATE qz_common_cfg ${ARG_LINKS} GTest::gmock_main)
    if(ARG_DEPENDS)
      add_dependencies(${name} ${ARG_DEPENDS})
    endif()
    # One variable per property: gtest_discover_tests flattens the property list, so a second
    # "A=1;B=2" entry of ENVIRONMENT would be lost. A program lists its tests when ctest starts;
    # on a loaded machine (or under a sanitizer) that takes far longer than CMake's default
    # 5 s limit, and one listing over the limit stops the whole run.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS ${label} ENVIRONMENT "QZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "QZ_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
