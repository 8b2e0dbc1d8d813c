# The install layout: one folder the operator can write, so that App can replace itself.
#
#   QZ-Ferrix/bin/qz-ferrix                   the shell (shell/)
#   QZ-Ferrix/lib/libqzapp.so                 App (qz_uploader_app/)
#   QZ-Ferrix/Resources/core/qz-uploader-core the upload core, with its own bin/ (the media probe
#                                             put first on its search path; may be empty)
#   QZ-Ferrix/Resources/core/qz-dailies-node  the node's command line: a link to the core
#   QZ-Ferrix/Resources/core/resolve_scripts/ the launcher kit for Resolve's Scripts menu and the
#                                             render job's Python extension module
#   QZ-Ferrix/qz-ferrix.desktop               the desktop entry (Exec finds qz-ferrix on PATH)
#   QZ-Ferrix/qz-ferrix.version               the marker that makes the folder an installed app
#
# `cmake --install <build> --prefix <folder>/QZ-Ferrix` makes it; scripts/release packs it.
# Components: "core" (the core and its folder), "layout" (the marker and the desktop entry),
# "ferrix" (the shell and App, in shell/).
install(TARGETS qz-uploader-core RUNTIME DESTINATION Resources/core COMPONENT core)
# The node's command line: the core under another name, a relative link beside it.
install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" -E create_symlink qz-uploader-core
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/Resources/core/qz-dailies-node\")" COMPONENT core)
install(DIRECTORY DESTINATION Resources/core/bin COMPONENT core)
# The launcher kit for Resolve's Scripts menu beside the core, where kit_dir() finds it: its
# scripts and the render job's extension module.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/resolve_scripts/" DESTINATION Resources/core/resolve_scripts COMPONENT core
  FILES_MATCHING PATTERN "QZ_*.py")
install(TARGETS qz_resolve_job LIBRARY DESTINATION Resources/core/resolve_scripts COMPONENT core)

file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/install/qz-ferrix.version" CONTENT "${QZ_APP_VERSION}\n")
install(FILES "${PROJECT_BINARY_DIR}/install/qz-ferrix.version" DESTINATION . COMPONENT layout)
configure_file("${PROJECT_SOURCE_DIR}/cmake/qz-ferrix.desktop.in" "${PROJECT_BINARY_DIR}/install/qz-ferrix.desktop" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/install/qz-ferrix.desktop" DESTINATION . COMPONENT layout)
