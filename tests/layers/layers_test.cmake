# The layering checks, run in script mode:
#   cmake -DKV_SOURCE_DIR=<repository> [-DKV_WORK_DIR=<scratch folder>] -P layers_test.cmake
# 1. The link check over a table of small graphs: each case gives nodes "name:TYPE:dep,dep" and
#    the faults the check must report (none for a sound graph).
# 2. The same check on real targets: a configure of a two-library project in which the core
#    links the kernel must fail with the check's message.
# 3. Every include of the runtime, the DSP library and the setup program points down the layers.
cmake_minimum_required(VERSION 3.25)
include(${KV_SOURCE_DIR}/cmake/KestrionLayers.cmake)

set(failures 0)
# kv_fail(<text>): counts a failed check and reports its text.
macro(kv_fail text)
  message(SEND_ERROR "layers_test: ${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

function(kv_run_case name expected)
  set(nodes "")
  foreach(spec IN LISTS ARGN)
    string(REPLACE ":" ";" parts "${spec}")
    list(GET parts 0 node)
    list(GET parts 1 type)
    list(LENGTH parts count)
    set(deps "")
    if(count GREATER 2)
      list(GET parts 2 depText)
      string(REPLACE "," ";" deps "${depText}")
    endif()
    set(KV_GRAPH_${node}_TYPE ${type})
    set(KV_GRAPH_${node}_DEPS ${deps})
    list(APPEND nodes ${node})
  endforeach()
  kv_layer_violations(faults ${nodes})
  string(REPLACE "|" ";" wanted "${expected}")
  if(NOT "${faults}" STREQUAL "${wanted}")
    message(SEND_ERROR "layers_test case '${name}': got [${faults}], wanted [${wanted}]")
    set(caseFailed 1 PARENT_SCOPE)
  endif()
endfunction()

set(caseFailed 0)
# A sound graph: each library links lower ones; the program lists only what nothing else links.
kv_run_case("sound" ""
  "kv_core:LIBRARY" "kv_kernel:LIBRARY:kv_core" "kv_d3d:LIBRARY:kv_options,kv_kernel,kv_core"
  "kv_options:LIBRARY" "kv_nv2a:LIBRARY:kv_core" "kv_host:LIBRARY:kv_nv2a,kv_d3d,kv_core"
  "program:PROGRAM:kv_host")
# The pairs that once included each other, each linked the wrong way.
kv_run_case("core above kernel" "kv_core links kv_kernel, which is not in a layer below it"
  "kv_core:LIBRARY:kv_kernel" "kv_kernel:LIBRARY")
kv_run_case("device above GPU" "kv_d3d links kv_nv2a, which is not in a layer below it"
  "kv_d3d:LIBRARY:kv_nv2a" "kv_nv2a:LIBRARY")
kv_run_case("input above hooks" "kv_input links kv_hooks, which is not in a layer below it"
  "kv_input:LIBRARY:kv_hooks" "kv_hooks:LIBRARY")
kv_run_case("core above the module" "kv_core links kv_generated, which is not in a layer below it"
  "kv_core:LIBRARY:kv_generated" "kv_generated:LIBRARY")
# One layer: the two portable libraries never link each other.
kv_run_case("same layer" "kv_dsp links kv_modlib, which is not in a layer below it"
  "kv_dsp:LIBRARY:kv_modlib" "kv_modlib:LIBRARY")
# Link lines: a name twice, and a program naming a library another of its libraries brings.
kv_run_case("twice" "program lists kv_core twice"
  "kv_core:LIBRARY" "program:PROGRAM:kv_core,kv_core")
kv_run_case("already linked" "program lists kv_core, which its kv_kernel already links"
  "kv_core:LIBRARY" "kv_kernel:LIBRARY:kv_core" "program:PROGRAM:kv_core,kv_kernel")
# Libraries outside the layers (test fixtures, GoogleTest) are free to link what they need.
kv_run_case("outside the layers" ""
  "kv_core:LIBRARY" "kv_test_fixtures:LIBRARY:kv_core" "gtest:LIBRARY")
if(caseFailed)
  kv_fail("a graph case failed")
endif()

# The real check on real targets: configuring must stop at the wrong link.
if(NOT KV_WORK_DIR)
  set(KV_WORK_DIR ${CMAKE_CURRENT_BINARY_DIR})
endif()
set(project ${KV_WORK_DIR}/layers-wrong-link)
file(REMOVE_RECURSE ${project})
file(MAKE_DIRECTORY ${project})
file(WRITE ${project}/one.cpp "int kvOne() { return 1; }\n")
file(WRITE ${project}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(LayersWrongLink LANGUAGES NONE)
include(${KV_SOURCE_DIR}/cmake/KestrionLayers.cmake)
add_library(kv_kernel INTERFACE)
add_library(kv_core INTERFACE)
target_link_libraries(kv_core INTERFACE kv_kernel)
target_link_libraries(kv_kernel INTERFACE kv_core_helper)
kv_check_layers()
")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${project} -B ${project}/build
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  kv_fail("a configure with kv_core linking kv_kernel succeeded")
endif()
string(FIND "${output}" "kv_core links kv_kernel, which is not in a layer below it" at)
if(at EQUAL -1)
  kv_fail("the failed configure does not name the wrong link:\n${output}")
endif()

# Includes: a file of a folder includes only its own folder's files and those of lower layers.
set(folders
  "runtime/core=kv_core" "runtime/kernel=kv_kernel" "runtime/options=kv_options"
  "runtime/d3d=kv_d3d" "runtime/apu=kv_apu" "runtime/nv2a=kv_nv2a" "runtime/plugins=kv_plugins"
  "runtime/mods=kv_mods" "runtime/devtools=kv_devtools" "runtime/input=kv_input"
  "runtime/menu=kv_menu" "runtime/hooks=kv_hooks" "runtime/host=kv_host"
  "setup/modlib=kv_modlib" "setup=kv_setup" "dsp=kv_dsp")
function(kv_folder_library path out)
  foreach(pair IN LISTS folders)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 folder)
    list(GET pair 1 library)
    if(path MATCHES "^${folder}/")
      set(${out} ${library} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()
set(upward "")
file(GLOB_RECURSE sources RELATIVE ${KV_SOURCE_DIR}
     ${KV_SOURCE_DIR}/runtime/*.h ${KV_SOURCE_DIR}/runtime/*.cpp ${KV_SOURCE_DIR}/runtime/*.def
     ${KV_SOURCE_DIR}/dsp/*.h ${KV_SOURCE_DIR}/dsp/*.cpp
     ${KV_SOURCE_DIR}/setup/*.h ${KV_SOURCE_DIR}/setup/*.cpp)
foreach(source IN LISTS sources)
  kv_folder_library(${source} library)
  if(library STREQUAL "")
    continue()  # runtime/main.cpp: the program, above every folder
  endif()
  kv_layer_rank(${library} rank)
  file(STRINGS ${KV_SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" included "${line}")
    kv_folder_library(${included} target)
    if(target STREQUAL "" OR target STREQUAL library)
      continue()
    endif()
    kv_layer_rank(${target} targetRank)
    if(NOT targetRank GREATER rank)
      list(APPEND upward "${source} includes ${included}")
    endif()
  endforeach()
endforeach()
list(LENGTH sources scanned)
if(scanned LESS 200)
  kv_fail("only ${scanned} sources scanned")
endif()
if(upward)
  list(JOIN upward "\n  " text)
  kv_fail("includes that point up:\n  ${text}")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "layers_test: ${failures} check(s) failed")
endif()
message(STATUS "layers_test: ${scanned} sources, every include and link points down")
