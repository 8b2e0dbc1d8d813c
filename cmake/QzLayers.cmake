# Folders are layers, and both the links and the includes keep the direction: a library links
# only the libraries of the layers below its own (qz_check_link_layers, on QZ_LAYERS below; App
# and the core apart: qz_check_app_layers, in qz_uploader_app/), and its sources include only its
# own headers and those of the libraries it links (qz_check_include_layers). They run at the end
# of configure, once every target of the tree exists, the links first.

# The product's layers from the bottom up, one entry per layer, its targets separated by spaces:
# the libraries of the core, then App's above the protocol they share with it. A library links
# only libraries of the layers before its own; a program (an executable or a loadable module)
# links those and the libraries of its own layer. Every library and program of the product's
# folders is in one layer; the benchmarks' programs exist only in a build with QZ_BUILD_BENCH.
set(QZ_LAYERS
  "qz_base"
  "qz_http"
  "qz_protocol qz_s3 qz_varnex"
  "qz_uploader"
  "qz_node_analysis_core qz-inspect-ocf"
  "qz_node_analysis"
  "qz_node_slates qz_render_job qz-resolve-job qz-flapi-job qz_resolve_job"
  "qz_node_pipeline"
  "qz_node_assistant"
  "qz_core qz-uploader-core"
  "qz_app_core"
  "qz_app_plugins qz_app_ui"
  "qzapp app_events self_update app_dashboard app_slates"
  "qz_shell qz-ferrix")

# The C++ files the include check reads: sources and headers by every name the compiler takes.
set(QZ_SOURCE_PATTERNS *.cpp *.cc *.cxx *.hpp *.h *.hh *.hxx *.inl *.ipp)
set(QZ_SOURCE_SUFFIXES "\\.(cpp|cc|cxx|hpp|h|hh|hxx|inl|ipp)$")

# qz_link_closure(<target> <out>): the target and every target it reaches through its links
# (public and private, directly or through others) and through the objects it is made of
# ($<TARGET_OBJECTS:...> among its sources, as the render job's Python module is).
function(qz_link_closure target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      set(t ${aliased})
      list(APPEND seen ${t})
    endif()
    get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${t} LINK_LIBRARIES)
      if(own)
        list(APPEND links ${own})
      endif()
    endif()
    if(NOT imported)
      get_target_property(sources ${t} SOURCES)
      foreach(s IN LISTS sources)
        if(s MATCHES "^\\$<TARGET_OBJECTS:([^>]+)>$")
          list(APPEND links ${CMAKE_MATCH_1})
        endif()
      endforeach()
    endif()
    foreach(l IN LISTS links)
      if(l AND NOT l MATCHES "^\\$<" AND TARGET ${l})
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# qz_targets_under(<folder> <out>): the targets defined in the folder and its subfolders.
function(qz_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qz_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# qz_layer_folder(<target> <folder>): the target owns the headers of the folder that no source of
# a target names (header-only headers); qz_package sets it for its DIR.
function(qz_layer_folder target dir)
  set_target_properties(${target} PROPERTIES QZ_LAYER_DIR "${dir}")
endfunction()

# The target a file (a path relative to the source root) belongs to, in qz_check_includes: the
# target whose sources name it, else (a header) the one whose sources name its .cpp of the same
# name, else the one owning the deepest folder that holds it; empty when none does.
function(_qz_owner_of path out)
  if(DEFINED "qz_owner_${path}")
    set(${out} "${qz_owner_${path}}" PARENT_SCOPE)
    return()
  endif()
  if(path MATCHES "^(.*)\\.(hpp|h|hh|hxx)$")
    set(twin "${CMAKE_MATCH_1}.cpp")
    if(DEFINED "qz_owner_${twin}")
      set(${out} "${qz_owner_${twin}}" PARENT_SCOPE)
      return()
    endif()
  endif()
  get_filename_component(dir "${path}" DIRECTORY)
  while(dir)
    if(DEFINED "qz_folder_${dir}")
      set(${out} "${qz_folder_${dir}}" PARENT_SCOPE)
      return()
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

# qz_check_includes(ROOT <folder> SCAN <files...> OWNERS <file=target...> FOLDERS <folder=target...>
#                   REACH <target=target,target...>)
# Refuses, with one FATAL_ERROR naming each file, its include and the rule, every
# `#include "<path>"` and `#include <path>` of the scanned files (under ROOT) whose header belongs
# to a target that the file's own target neither is nor reaches (REACH: the targets each one
# reaches, itself excluded), and every include that names its header through a macro
# (`#include QZ_HEADER`), which only the preprocessor could follow. A header is found as the
# compiler finds it: a quoted one beside the
# file first (always so for one that begins "./" or "../"), else from ROOT, with "." and ".."
# resolved. Files are paths relative to ROOT; who owns what is as _qz_owner_of says, and a file
# or header that belongs to no target (a system header, one outside ROOT) is not checked. Each
# file is read once. Runs in script mode too (cmake -P), on rules written down beforehand.
function(qz_check_includes)
  cmake_parse_arguments(ARG "" "ROOT" "SCAN;OWNERS;FOLDERS;REACH" ${ARGN})
  foreach(entry IN LISTS ARG_OWNERS)
    if(entry MATCHES "^(.+)=([^=]+)$")
      set("qz_owner_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  foreach(entry IN LISTS ARG_FOLDERS)
    if(entry MATCHES "^(.+)=([^=]+)$")
      set("qz_folder_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  foreach(entry IN LISTS ARG_REACH)
    if(entry MATCHES "^([^=]+)=(.*)$")
      string(REPLACE "," ";" reached "${CMAKE_MATCH_2}")
      set("qz_reach_${CMAKE_MATCH_1}" "${reached}")
    endif()
  endforeach()

  set(problems "")
  foreach(file IN LISTS ARG_SCAN)
    _qz_owner_of("${file}" owner)
    if(NOT owner)
      continue()
    endif()
    get_filename_component(file_dir "${file}" DIRECTORY)
    file(STRINGS "${ARG_ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include([ \t\"<]|$)")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(written "\"${CMAKE_MATCH_1}\"")
        set(quoted ON)
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
        set(written "<${CMAKE_MATCH_1}>")
        set(quoted OFF)
      else()
        # A header named through a macro is found only by the preprocessor: refused, as the
        # check could not say whose it is.
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*" "" named "${line}")
        string(REGEX MATCH "^[^ \t/]+" token "${named}")
        if(token)
          set(named "${token}")
        endif()
        string(APPEND problems "\n  ${file}: #include ${named} names its header through a macro, which the check "
          "cannot follow; ${owner} names each header it includes by its path")
        continue()
      endif()
      set(raw "${CMAKE_MATCH_1}")
      set(included "${raw}")
      if(quoted AND file_dir)
        set(beside "${file_dir}/${raw}")
        if(raw MATCHES "^\\.\\.?/" OR EXISTS "${ARG_ROOT}/${beside}")
          set(included "${beside}")
        endif()
      endif()
      cmake_path(SET header NORMALIZE "${included}")
      if(header MATCHES "^\\.\\./|^/|^\\.\\.$")
        continue()  # outside the tree: none of ours
      endif()
      _qz_owner_of("${header}" header_owner)
      if(NOT header_owner OR header_owner STREQUAL owner OR header_owner IN_LIST "qz_reach_${owner}")
        continue()
      endif()
      if(qz_reach_${owner})
        list(JOIN "qz_reach_${owner}" ", " reached)
        set(rule "${owner} includes only its own headers and those of what it links (${reached})")
      else()
        set(rule "${owner} links nothing of ours and includes only its own headers")
      endif()
      set(shown "#include ${written}")
      if(NOT raw STREQUAL header)
        string(APPEND shown " (${header})")
      endif()
      string(APPEND problems "\n  ${file}: ${shown} is ${header_owner}'s; ${rule}")
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "Includes against the layers (they point down only, as the links do):${problems}")
  endif()
endfunction()

# qz_check_include_layers(<folders...>): qz_check_includes over every source and header of the
# folders (under the source root, by the names QZ_SOURCE_PATTERNS gives), with the rules read off the targets defined there: which sources each names,
# which folder each owns (QZ_LAYER_DIR), which of them each reaches through its links. The rules
# are written to qz_include_layers.cmake in the build folder as well, for the check's own test.
function(qz_check_include_layers)
  set(root "${PROJECT_SOURCE_DIR}")
  set(targets "")
  set(scan "")
  foreach(dir IN LISTS ARGN)
    qz_targets_under("${root}/${dir}" found)
    list(APPEND targets ${found})
    list(TRANSFORM QZ_SOURCE_PATTERNS PREPEND "${root}/${dir}/" OUTPUT_VARIABLE patterns)
    file(GLOB_RECURSE files RELATIVE "${root}" ${patterns})
    list(APPEND scan ${files})
  endforeach()

  set(owners "")
  set(folders "")
  set(layered "")
  foreach(t IN LISTS targets)
    get_target_property(dir ${t} QZ_LAYER_DIR)
    if(dir)
      file(RELATIVE_PATH rel "${root}" "${dir}")
      list(APPEND folders "${rel}=${t}")
      list(APPEND layered ${t})
    endif()
    get_target_property(source_dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    foreach(s IN LISTS sources)
      if(s MATCHES "^\\$<" OR NOT s MATCHES "${QZ_SOURCE_SUFFIXES}")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX root "${path}" NORMALIZE under_root)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE generated)
      if(NOT under_root OR generated)
        continue()
      endif()
      file(RELATIVE_PATH rel "${root}" "${path}")
      # A source two targets name (none today) belongs to the first.
      if(NOT DEFINED "seen_${rel}")
        set("seen_${rel}" ON)
        list(APPEND owners "${rel}=${t}")
        list(APPEND layered ${t})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES layered)

  set(reach "")
  foreach(t IN LISTS layered)
    qz_link_closure(${t} closure)
    set(reached "")
    foreach(l IN LISTS closure)
      if(l IN_LIST layered AND NOT l STREQUAL t AND NOT l IN_LIST reached)
        list(APPEND reached ${l})
      endif()
    endforeach()
    list(SORT reached)
    list(JOIN reached "," reached)
    list(APPEND reach "${t}=${reached}")
  endforeach()

  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/qz_include_layers.cmake" CONTENT
"# Written at configure by qz_check_include_layers (cmake/QzLayers.cmake).
set(QZ_LAYER_OWNERS [[${owners}]])
set(QZ_LAYER_FOLDERS [[${folders}]])
set(QZ_LAYER_REACH [[${reach}]])
" @ONLY)
  qz_check_includes(ROOT "${root}" SCAN ${scan} OWNERS ${owners} FOLDERS ${folders} REACH ${reach})
endfunction()

# The targets a target names directly in its links (public, private and interface ones, aliases
# resolved), among the objects it is made of ($<TARGET_OBJECTS:...>) and in its link options
# ($<TARGET_FILE:...>, as libqzapp.so takes App's static libraries whole).
function(_qz_direct_links target out)
  get_target_property(type ${target} TYPE)
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    set(links "")
  endif()
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    foreach(property LINK_LIBRARIES SOURCES LINK_OPTIONS INTERFACE_LINK_OPTIONS)
      get_target_property(values ${target} ${property})
      if(values)
        list(APPEND links ${values})
      endif()
    endforeach()
  endif()
  set(named "")
  foreach(entry IN LISTS links)
    string(REGEX MATCHALL "\\$<(TARGET_OBJECTS|TARGET_FILE|TARGET_LINKER_FILE|LINK_ONLY):[^<>]+>" wrapped "${entry}")
    if(wrapped)
      foreach(w IN LISTS wrapped)
        string(REGEX REPLACE "^\\$<[A-Z_]+:(.+)>$" "\\1" inner "${w}")
        list(APPEND named "${inner}")
      endforeach()
    elseif(NOT entry MATCHES "^\\$<")
      list(APPEND named "${entry}")
    endif()
  endforeach()
  set(found "")
  foreach(l IN LISTS named)
    if(NOT TARGET "${l}")
      continue()
    endif()
    get_target_property(aliased "${l}" ALIASED_TARGET)
    if(aliased)
      set(l ${aliased})
    endif()
    if(NOT l STREQUAL target AND NOT l IN_LIST found)
      list(APPEND found ${l})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# qz_check_link_layers(LAYERS <layer...> FOLDERS <folders...>): refuses, with one FATAL_ERROR
# naming each, every library or program defined in the folders (under the source root) that is
# in no layer, and every direct link of a layer's target that points up the layers or sideways
# within one (a program may link its own layer's libraries). LAYERS as QZ_LAYERS has them; a
# layer's target that this configuration does not define is skipped. Targets that the build
# makes for itself (Qt's resource objects, the translation and code-generation steps) are no
# libraries or programs and are not checked.
function(qz_check_link_layers)
  cmake_parse_arguments(ARG "" "" "LAYERS;FOLDERS" ${ARGN})
  set(index 0)
  set(layered "")
  foreach(layer IN LISTS ARG_LAYERS)
    math(EXPR index "${index} + 1")
    string(REGEX REPLACE "[ \t]+" ";" names "${layer}")
    foreach(name IN LISTS names)
      set("layer_of_${name}" ${index})
      set("layer_${index}" "${layer}")
      list(APPEND layered ${name})
    endforeach()
  endforeach()

  set(problems "")
  foreach(dir IN LISTS ARG_FOLDERS)
    qz_targets_under("${PROJECT_SOURCE_DIR}/${dir}" found)
    foreach(t IN LISTS found)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      if(NOT DEFINED "layer_of_${t}")
        string(APPEND problems "\n  ${t} (of ${dir}/) is in no layer of QZ_LAYERS (cmake/QzLayers.cmake): "
          "put it in the layer its links give it")
      endif()
    endforeach()
  endforeach()

  foreach(t IN LISTS layered)
    if(NOT TARGET ${t})
      continue()
    endif()
    set(own ${layer_of_${t}})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|MODULE_LIBRARY)$")
      set(what "a program links only libraries of its own layer and of the layers below it")
      set(highest ${own})
    else()
      set(what "a library links only libraries of the layers below its own")
      math(EXPR highest "${own} - 1")
    endif()
    _qz_direct_links(${t} links)
    foreach(l IN LISTS links)
      if(NOT DEFINED "layer_of_${l}" OR layer_of_${l} LESS_EQUAL highest)
        continue()
      endif()
      if(layer_of_${l} EQUAL own)
        set(where "its own layer (${layer_${own}})")
      else()
        set(where "a layer above (${layer_${layer_of_${l}}})")
      endif()
      string(APPEND problems "\n  ${t} links ${l}, of ${where}; ${what}")
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "Links against the layers (QZ_LAYERS, in cmake/QzLayers.cmake, from the bottom up):${problems}")
  endif()
endfunction()
