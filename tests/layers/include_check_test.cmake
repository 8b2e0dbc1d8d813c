# The include check of the layers (cmake/QzLayers.cmake), on the rules this build's configure read
# off its targets (qz_include_layers.cmake in the build folder):
#
#   cmake -DQZ_SOURCE_DIR=<source> -DQZ_BINARY_DIR=<build> -DQZ_WORK=<scratch folder> -P include_check_test.cmake
#
# Each case writes one source file into a scratch tree and runs the check on it in a cmake
# process of its own (the check ends its process with FATAL_ERROR); the case names the text the
# refusal must hold, or none when the file must pass. One more run checks the source tree itself.
cmake_minimum_required(VERSION 3.25)

if(DEFINED CHECK_ROOT)
  # One run of the check, in the child process.
  include("${QZ_SOURCE_DIR}/cmake/QzLayers.cmake")
  include("${QZ_BINARY_DIR}/qz_include_layers.cmake")
  if(CHECK_FILE)
    set(scan "${CHECK_FILE}")
  else()
    set(scan "")
    foreach(dir base protocol varnex qz_uploader qz_dailies_node qz_core qz_uploader_app shell)
      list(TRANSFORM QZ_SOURCE_PATTERNS PREPEND "${CHECK_ROOT}/${dir}/" OUTPUT_VARIABLE patterns)
      file(GLOB_RECURSE files RELATIVE "${CHECK_ROOT}" ${patterns})
      list(APPEND scan ${files})
    endforeach()
  endif()
  qz_check_includes(ROOT "${CHECK_ROOT}" SCAN ${scan} OWNERS ${QZ_LAYER_OWNERS} FOLDERS ${QZ_LAYER_FOLDERS}
    REACH ${QZ_LAYER_REACH})
  return()
endif()

foreach(var QZ_SOURCE_DIR QZ_BINARY_DIR QZ_WORK)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${QZ_BINARY_DIR}/qz_include_layers.cmake")
  message(FATAL_ERROR "${QZ_BINARY_DIR}/qz_include_layers.cmake is missing: configure the build first")
endif()

set(failures "")

# check(<name> <file> <include> <expected text or ""> [TREE])
# TREE: the check reads the scratch tree as configure reads the source tree, finding the file by
# its name, rather than being handed it.
function(check name file header expected)
  set(root "${QZ_WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/${file}" "// ${name}\n#include <string>\n${header}\n\nint unused = 0;\n")
  set(one -DCHECK_FILE=${file})
  if(ARGV4 STREQUAL "TREE")
    set(one "")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DQZ_SOURCE_DIR=${QZ_SOURCE_DIR} -DQZ_BINARY_DIR=${QZ_BINARY_DIR}
            -DCHECK_ROOT=${root} ${one} -P "${CMAKE_CURRENT_LIST_FILE}"
    RESULT_VARIABLE code ERROR_VARIABLE err OUTPUT_VARIABLE out)
  # CMake wraps a long message at spaces: compare the text with its lines joined again.
  string(REGEX REPLACE "\n +" " " flat "${err}")
  if(expected STREQUAL "")
    if(NOT code EQUAL 0)
      string(APPEND failures "\n[${name}] refused, expected to pass:\n${err}")
    endif()
  else()
    string(FIND "${flat}" "${expected}" at)
    if(code EQUAL 0)
      string(APPEND failures "\n[${name}] passed, expected a refusal holding: ${expected}")
    elseif(at EQUAL -1)
      string(APPEND failures "\n[${name}] refused without the expected text\n  expected: ${expected}\n  got: ${flat}")
    elseif(NOT flat MATCHES "Includes against the layers")
      string(APPEND failures "\n[${name}] not the include check's refusal: ${flat}")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(render_rule "qz_render_job includes only its own headers and those of what it links (qz_base, qz_node_analysis_core)")
set(core_rule "qz_node_analysis_core includes only its own headers and those of what it links (qz_base)")

# Refused: up or sideways against the layer order.
check(render_includes_the_node_settings qz_dailies_node/render/runner.cpp
  "#include \"qz_dailies_node/pipeline/settings.hpp\""
  "qz_dailies_node/render/runner.cpp: #include \"qz_dailies_node/pipeline/settings.hpp\" is qz_node_pipeline's; ${render_rule}")
check(render_includes_the_node_settings_in_angle_brackets qz_dailies_node/render/runner.cpp
  "#include <qz_dailies_node/pipeline/settings.hpp>"
  "qz_dailies_node/render/runner.cpp: #include <qz_dailies_node/pipeline/settings.hpp> is qz_node_pipeline's; ${render_rule}")
check(render_includes_the_node_settings_upward qz_dailies_node/render/runner.cpp
  "#include \"../pipeline/settings.hpp\""
  "qz_dailies_node/render/runner.cpp: #include \"../pipeline/settings.hpp\" (qz_dailies_node/pipeline/settings.hpp) is qz_node_pipeline's; ${render_rule}")
check(render_header_includes_the_ingest qz_dailies_node/render/resolve_job.hpp
  "#include \"qz_uploader/s3/client.hpp\""
  "qz_dailies_node/render/resolve_job.hpp: #include \"qz_uploader/s3/client.hpp\" is qz_s3's; ${render_rule}")
check(render_includes_http qz_dailies_node/render/flapi_job.cpp
  "  #  include \"base/http/http.hpp\"  // indented, spaced"
  "qz_dailies_node/render/flapi_job.cpp: #include \"base/http/http.hpp\" is qz_http's; ${render_rule}")
check(analysis_core_includes_the_rest_of_the_analysis qz_dailies_node/analysis/order.hpp
  "#include \"qz_dailies_node/analysis/recipe.hpp\""
  "qz_dailies_node/analysis/order.hpp: #include \"qz_dailies_node/analysis/recipe.hpp\" is qz_node_analysis's; ${core_rule}")
check(base_includes_http base/json.cpp
  "#include \"base/http/http.hpp\""
  "base/json.cpp: #include \"base/http/http.hpp\" is qz_http's; qz_base links nothing of ours and includes only its own headers")
check(base_header_only_includes_varnex base/log.hpp
  "#include \"varnex/varnex.hpp\""
  "base/log.hpp: #include \"varnex/varnex.hpp\" is qz_varnex's; qz_base links nothing of ours")
check(protocol_includes_base protocol/agent_protocol.hpp
  "#include \"base/json.hpp\""
  "protocol/agent_protocol.hpp: #include \"base/json.hpp\" is qz_base's; qz_protocol links nothing of ours")
check(varnex_includes_the_ingest varnex/varnex.cpp
  "#include \"qz_uploader/mhl.hpp\""
  "varnex/varnex.cpp: #include \"qz_uploader/mhl.hpp\" is qz_uploader's; qz_varnex includes only its own headers and those of what it links (qz_base, qz_http)")
check(pipeline_includes_the_assistant qz_dailies_node/pipeline/local.cpp
  "#include \"qz_dailies_node/assistant/agent_tools.hpp\""
  "qz_dailies_node/pipeline/local.cpp: #include \"qz_dailies_node/assistant/agent_tools.hpp\" is qz_node_assistant's")
check(core_includes_app qz_core/cli.cpp
  "#include \"qz_uploader_app/core/agent_client.hpp\""
  "qz_core/cli.cpp: #include \"qz_uploader_app/core/agent_client.hpp\" is qz_app_core's")
check(app_includes_the_core qz_uploader_app/core/agent_client.cpp
  "#include \"base/json.hpp\""
  "qz_uploader_app/core/agent_client.cpp: #include \"base/json.hpp\" is qz_base's; qz_app_core includes only its own headers and those of what it links (qz_protocol)")
check(app_state_includes_its_pages qz_uploader_app/state/session.cpp
  "#include \"qz_uploader_app/ui/window.hpp\""
  "qz_uploader_app/state/session.cpp: #include \"qz_uploader_app/ui/window.hpp\" is qz_app_ui's")
check(shell_includes_the_core shell/shell.cpp
  "#include \"qz_core/agent.hpp\""
  "shell/shell.cpp: #include \"qz_core/agent.hpp\" is qz_core's")
check(render_includes_through_a_macro qz_dailies_node/render/runner.cpp
  "#define QZ_SETTINGS \"qz_dailies_node/pipeline/settings.hpp\"\n#include QZ_SETTINGS  // the node's"
  "qz_dailies_node/render/runner.cpp: #include QZ_SETTINGS names its header through a macro, which the check cannot follow; qz_render_job names each header it includes by its path")
check(render_dot_h_header_includes_the_node_settings qz_dailies_node/render/resolve_extra.h
  "#include \"qz_dailies_node/pipeline/settings.hpp\""
  "qz_dailies_node/render/resolve_extra.h: #include \"qz_dailies_node/pipeline/settings.hpp\" is qz_node_pipeline's; ${render_rule}"
  TREE)
check(base_dot_cc_source_includes_http base/extra.cc
  "#include \"base/http/http.hpp\""
  "base/extra.cc: #include \"base/http/http.hpp\" is qz_http's; qz_base links nothing of ours" TREE)

# Passed: down the layer order, or within a layer.
check(render_includes_the_analysis_core qz_dailies_node/render/runner.cpp
  "#include \"qz_dailies_node/analysis/order.hpp\"" "")
check(render_includes_its_header_only_bridge qz_dailies_node/render/runner.cpp
  "#include \"qz_dailies_node/render/resolve_bridge.hpp\"" "")
check(inspector_main_includes_the_inspector qz_dailies_node/analysis/main_inspect_ocf.cpp
  "#include \"qz_dailies_node/analysis/inspect_ocf.hpp\"" "")
check(pipeline_includes_render qz_dailies_node/pipeline/local.cpp
  "#include \"qz_dailies_node/render/runner.hpp\"" "")
check(core_includes_the_assistant qz_core/cli.cpp
  "#include \"qz_dailies_node/assistant/agent_tools.hpp\"" "")
check(app_includes_the_protocol qz_uploader_app/core/agent_client.cpp
  "#include \"protocol/agent_protocol.hpp\"" "")
check(shell_includes_app shell/shell.cpp
  "#include \"qz_uploader_app/entry.hpp\"" "")
check(system_header_is_not_ours qz_dailies_node/render/runner.cpp
  "#include \"fmt/format.h\"" "")
check(render_dot_h_header_includes_the_analysis_core qz_dailies_node/render/resolve_extra.h
  "#include \"qz_dailies_node/analysis/order.hpp\"" "" TREE)

# The source tree as it stands.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DQZ_SOURCE_DIR=${QZ_SOURCE_DIR} -DQZ_BINARY_DIR=${QZ_BINARY_DIR}
          -DCHECK_ROOT=${QZ_SOURCE_DIR} -P "${CMAKE_CURRENT_LIST_FILE}"
  RESULT_VARIABLE code ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  string(APPEND failures "\n[source tree] refused:\n${err}")
endif()

if(failures)
  message(FATAL_ERROR "include check cases failed:${failures}")
endif()
message(STATUS "include check: every case as expected")
