# The agent and the programs sit on top of both the ingest engine and the node (the agent
# answers with node modules, while the node links the ingest engine), so they are defined once
# both packages exist. Their sources live with the package they belong to.

# The agent: qz_uploader/agent*.cpp, left out of the qz_uploader library for that reason.
file(GLOB qz_agent_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/qz_uploader/agent*.cpp")
add_library(qz_agent STATIC ${qz_agent_sources})
target_link_libraries(qz_agent PUBLIC qz_common_cfg qz::uploader qz::node)
add_library(qz::agent ALIAS qz_agent)

# The ingest command line: qz_uploader/cli*.cpp, on top of the agent (its `agent` subcommand).
file(GLOB qz_cli_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/qz_uploader/cli*.cpp")
add_library(qz_cli STATIC ${qz_cli_sources})
target_link_libraries(qz_cli PUBLIC qz_common_cfg qz::agent CLI11::CLI11)
add_library(qz::cli ALIAS qz_cli)

# qz-uploader-core: `agent` for App, anything else the ingest command line. Programs go to the
# top of the build folder, where the end-to-end tests look for them.
add_executable(qz-uploader-core "${PROJECT_SOURCE_DIR}/qz_uploader/main.cpp")
target_link_libraries(qz-uploader-core PRIVATE qz::cli)
set_target_properties(qz-uploader-core PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
# The same program under the name the ingest command line documents.
add_custom_command(TARGET qz-uploader-core POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink qz-uploader-core "$<TARGET_FILE_DIR:qz-uploader-core>/qz-uploader"
  VERBATIM)

# What the end-to-end tests (and the demo they run) drive; they are built before those tests.
set(QZ_PROGRAMS qz-uploader-core qz-varnex-standin)
