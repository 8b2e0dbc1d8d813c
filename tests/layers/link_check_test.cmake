# The link check of the layers (qz_check_link_layers and QZ_LAYERS, cmake/QzLayers.cmake), run
# by a real configure of a small scratch project whose targets carry the product's names:
#
#   cmake -DQZ_SOURCE_DIR=<source> -DQZ_WORK=<scratch folder> -DQZ_CXX_COMPILER=<compiler>
#         [-DQZ_GENERATOR=<generator>] -P link_check_test.cmake
#
# One configure holds every link that keeps the layers and must pass; another adds each upward
# or sideways link in a form of its own (public, private, interface, an alias, objects, a link
# option, a program) and a library in no layer, and must be refused naming each one, and none of
# the links that keep the layers.
cmake_minimum_required(VERSION 3.25)

foreach(var QZ_SOURCE_DIR QZ_WORK QZ_CXX_COMPILER)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
if(NOT QZ_GENERATOR)
  set(QZ_GENERATOR Ninja)
endif()

# The product's targets, as their folders define them (their links come from the cases).
set(project_head [=[
cmake_minimum_required(VERSION 3.25)
project(layers_link_check LANGUAGES CXX)
include("@QZ_SOURCE_DIR@/cmake/QzLayers.cmake")
foreach(lib qz_base qz_http qz_varnex qz_uploader qz_node_analysis_core qz_node_analysis qz_node_slates
            qz_render_job qz_node_pipeline qz_node_assistant qz_core)
  add_library(${lib} STATIC unused.cpp)
endforeach()
add_library(qz_protocol INTERFACE)
add_library(qz::node::pipeline ALIAS qz_node_pipeline)
add_library(qz::render_job ALIAS qz_render_job)
add_executable(qz-resolve-job unused.cpp)
add_executable(qz-uploader-core unused.cpp)
# Links that keep the layers.
target_link_libraries(qz_http PUBLIC qz_base)
target_link_libraries(qz_varnex PUBLIC qz_base qz_http)
target_link_libraries(qz_render_job PUBLIC qz_base qz_node_analysis_core)
target_link_libraries(qz_node_slates PRIVATE qz_node_analysis)
target_link_libraries(qz_node_pipeline PUBLIC qz::render_job qz_node_analysis)
target_link_libraries(qz-resolve-job PRIVATE qz::render_job)
target_link_libraries(qz-uploader-core PRIVATE qz_core)
# A third-party library, linked from any layer.
add_library(third_party INTERFACE IMPORTED)
target_link_libraries(qz_base PUBLIC third_party)
]=])
set(project_tail [=[
cmake_language(DEFER CALL qz_check_link_layers LAYERS ${QZ_LAYERS} FOLDERS .)
]=])

set(failures "")

# configure(<name> <links> <out code> <out error>)
function(configure name links code_var err_var)
  set(root "${QZ_WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  string(CONFIGURE "${project_head}" head @ONLY)
  file(WRITE "${root}/CMakeLists.txt" "${head}${links}\n${project_tail}")
  file(WRITE "${root}/unused.cpp" "int unused = 0;\n")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${root}" -B "${root}/build" -G "${QZ_GENERATOR}"
            "-DCMAKE_CXX_COMPILER=${QZ_CXX_COMPILER}"
    RESULT_VARIABLE code ERROR_VARIABLE err OUTPUT_VARIABLE out)
  # CMake wraps a long message at spaces: the text with its lines joined again.
  string(REGEX REPLACE "\n +" " " flat "${err}")
  set(${code_var} "${code}" PARENT_SCOPE)
  set(${err_var} "${flat}" PARENT_SCOPE)
endfunction()

configure(keeping_the_layers "" code err)
if(NOT code EQUAL 0)
  string(APPEND failures "\n[keeping the layers] refused, expected to pass:\n${err}")
endif()

set(library_rule "a library links only libraries of the layers below its own")
set(program_rule "a program links only libraries of its own layer and of the layers below it")
# row(<link> <the refusal's text>): one link against the layers (the texts hold ";", so no list).
set(links "")
set(rows 0)
macro(row link text)
  string(APPEND links "${link}\n")
  math(EXPR rows "${rows} + 1")
  set(expected_${rows} "${text}")
endmacro()
row("target_link_libraries(qz_render_job PUBLIC qz::node::pipeline)"
  "qz_render_job links qz_node_pipeline, of a layer above (qz_node_pipeline); ${library_rule}")
row("target_link_libraries(qz_node_analysis PRIVATE qz_node_assistant)"
  "qz_node_analysis links qz_node_assistant, of a layer above (qz_node_assistant); ${library_rule}")
row("target_link_libraries(qz_node_slates PUBLIC qz_render_job)"
  "qz_node_slates links qz_render_job, of its own layer (qz_node_slates qz_render_job qz-resolve-job qz-flapi-job qz_resolve_job); ${library_rule}")
row("target_link_libraries(qz_protocol INTERFACE qz_uploader)"
  "qz_protocol links qz_uploader, of a layer above (qz_uploader); ${library_rule}")
row("target_sources(qz_http PRIVATE $<TARGET_OBJECTS:qz_varnex>)"
  "qz_http links qz_varnex, of a layer above (qz_protocol qz_s3 qz_varnex); ${library_rule}")
row("target_link_options(qz_uploader PRIVATE -Wl,--whole-archive $<TARGET_FILE:qz_core> -Wl,--no-whole-archive)"
  "qz_uploader links qz_core, of a layer above (qz_core qz-uploader-core); ${library_rule}")
row("target_link_libraries(qz-resolve-job PRIVATE qz::node::pipeline)"
  "qz-resolve-job links qz_node_pipeline, of a layer above (qz_node_pipeline); ${program_rule}")
row("add_library(qz_node_extra STATIC unused.cpp)"
  "qz_node_extra (of ./) is in no layer of QZ_LAYERS (cmake/QzLayers.cmake): put it in the layer its links give it")

configure(against_the_layers "${links}" code err)
if(code EQUAL 0)
  string(APPEND failures "\n[against the layers] passed, expected a refusal")
elseif(NOT err MATCHES "Links against the layers")
  string(APPEND failures "\n[against the layers] not the link check's refusal: ${err}")
else()
  foreach(i RANGE 1 ${rows})
    set(text "${expected_${i}}")
    string(FIND "${err}" "${text}" at)
    if(at EQUAL -1)
      string(APPEND failures "\n[against the layers] the refusal does not name: ${text}\n  got: ${err}")
    endif()
  endforeach()
  # The links that keep the layers are not among the refused.
  foreach(kept "qz_node_pipeline links qz_render_job" "qz_node_slates links qz_node_analysis" "qz-resolve-job links qz_render_job"
               "qz-uploader-core links qz_core" "links third_party")
    string(FIND "${err}" "${kept}" at)
    if(NOT at EQUAL -1)
      string(APPEND failures "\n[against the layers] refuses a link that keeps the layers: ${kept}")
    endif()
  endforeach()
endif()

if(failures)
  message(FATAL_ERROR "link check cases failed:${failures}")
endif()
message(STATUS "link check: every case as expected")
