# The layers of the runtime, top to bottom. A library links only libraries of lower layers, each
# once; a lower library reaches a higher one only through a table of functions the start-up
# installs (see docs/architecture.md). Libraries of one layer do not link each other. Programs
# (and test programs) list only libraries that nothing else on their line already links, so
# CMake writes every library once on each link line.
set(KV_LAYERS
  "kv_generated"
  "kv_host,kv_setup"
  "kv_hooks"
  "kv_menu"
  "kv_input"
  "kv_devtools"
  "kv_mods"
  "kv_plugins"
  "kv_nv2a"
  "kv_apu"
  "kv_host_device"
  "kv_d3d"
  "kv_d3d_combiner_text"
  "kv_options"
  "kv_kernel"
  "kv_core"
  "kv_dsp,kv_modlib")

# kv_layer_rank(<library> <out>): 0 for the top layer, -1 for a library outside the layers.
function(kv_layer_rank library out)
  set(rank 0)
  foreach(layer IN LISTS KV_LAYERS)
    string(REPLACE "," ";" members "${layer}")
    if(library IN_LIST members)
      set(${out} ${rank} PARENT_SCOPE)
      return()
    endif()
    math(EXPR rank "${rank} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# The libraries a link item names: generator expressions that only select or wrap a name
# ($<TARGET_NAME_IF_EXISTS:x>, $<LINK_ONLY:x>, $<$<cond>:x>) give that name.
function(kv_link_item_names item out)
  set(names "")
  if(item MATCHES "^\\$<")
    string(REGEX MATCHALL "[A-Za-z0-9_:]+>" tails "${item}")
    foreach(tail IN LISTS tails)
      string(REGEX REPLACE ">$" "" name "${tail}")
      if(name MATCHES "^kv_" OR name MATCHES "::")
        list(APPEND names ${name})
      endif()
    endforeach()
  else()
    list(APPEND names ${item})
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# kv_layer_violations(<out> <node>...): checks a link graph given as variables
# KV_GRAPH_<node>_TYPE (LIBRARY or PROGRAM) and KV_GRAPH_<node>_DEPS (the direct list as written)
# and returns one line per fault: a library that links one of its own or a higher layer, a name
# listed twice, and a program that lists a library another of its libraries already links.
function(kv_layer_violations out)
  set(faults "")
  foreach(node IN LISTS ARGN)
    kv_layer_rank(${node} rank)
    set(seen "")
    foreach(dep IN LISTS KV_GRAPH_${node}_DEPS)
      if(dep IN_LIST seen)
        list(APPEND faults "${node} lists ${dep} twice")
      endif()
      list(APPEND seen ${dep})
      kv_layer_rank(${dep} depRank)
      if(rank GREATER_EQUAL 0 AND depRank GREATER_EQUAL 0 AND NOT depRank GREATER rank)
        list(APPEND faults "${node} links ${dep}, which is not in a layer below it")
      endif()
    endforeach()
    if(KV_GRAPH_${node}_TYPE STREQUAL "PROGRAM")
      foreach(dep IN LISTS seen)
        kv_graph_reach(${dep} reached)
        foreach(other IN LISTS seen)
          if(NOT other STREQUAL dep AND other IN_LIST reached)
            list(APPEND faults "${node} lists ${other}, which its ${dep} already links")
          endif()
        endforeach()
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES faults)
  set(${out} "${faults}" PARENT_SCOPE)
endfunction()

# kv_graph_reach(<node> <out>): every node the graph reaches from <node> (without it).
function(kv_graph_reach node out)
  set(reached "")
  set(pending ${KV_GRAPH_${node}_DEPS})
  while(pending)
    list(POP_FRONT pending next)
    if(NOT next IN_LIST reached)
      list(APPEND reached ${next})
      list(APPEND pending ${KV_GRAPH_${next}_DEPS})
    endif()
  endwhile()
  set(${out} "${reached}" PARENT_SCOPE)
endfunction()

# Every target defined below a directory.
function(kv_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kv_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# kv_check_layers(): the graph of the project's own targets (GoogleTest's and the system's
# libraries are leaves); a fault stops the configure, so the build cannot go on with it.
function(kv_check_layers)
  kv_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(nodes "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(KV_GRAPH_${target}_TYPE PROGRAM)
      get_target_property(items ${target} LINK_LIBRARIES)
    elseif(type MATCHES "^(STATIC_LIBRARY|INTERFACE_LIBRARY|OBJECT_LIBRARY)$")
      set(KV_GRAPH_${target}_TYPE LIBRARY)
      get_target_property(items ${target} INTERFACE_LINK_LIBRARIES)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(own ${target} LINK_LIBRARIES)
        if(own)
          list(APPEND items ${own})
          list(REMOVE_DUPLICATES items)
        endif()
      endif()
    else()
      continue()
    endif()
    set(deps "")
    foreach(item IN LISTS items)
      if(item STREQUAL "items-NOTFOUND" OR item STREQUAL "own-NOTFOUND")
        continue()
      endif()
      kv_link_item_names("${item}" names)
      foreach(name IN LISTS names)
        if(TARGET ${name} AND NOT name STREQUAL "kv_build_flags")
          get_target_property(aliased ${name} ALIASED_TARGET)
          if(aliased)
            set(name ${aliased})
          endif()
          list(APPEND deps ${name})
        endif()
      endforeach()
    endforeach()
    set(KV_GRAPH_${target}_DEPS ${deps})
    list(APPEND nodes ${target})
  endforeach()
  kv_layer_violations(faults ${nodes})
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Link layering broken:\n  ${text}\n(see cmake/KestrionLayers.cmake)")
  endif()
endfunction()
