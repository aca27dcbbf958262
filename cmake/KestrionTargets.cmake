# Target helpers shared by every subsystem folder: one static library per folder, the same
# warnings and flags everywhere, and tests that link only what they test.

add_library(kv_build_flags INTERFACE)
if(MSVC)
  target_compile_options(kv_build_flags INTERFACE /W4 /permissive- /utf-8)
  if(KV_WERROR)
    target_compile_options(kv_build_flags INTERFACE /WX)
  endif()
else()
  target_compile_options(kv_build_flags INTERFACE -Wall -Wextra -Wshadow=local -Wno-unused-parameter)
  if(KV_WERROR)
    target_compile_options(kv_build_flags INTERFACE -Werror)
  endif()
endif()
if(WIN32)
  target_compile_definitions(kv_build_flags INTERFACE
      WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
endif()
if(KV_SANITIZE)
  target_compile_options(kv_build_flags INTERFACE
      -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kv_build_flags INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(kv_build_flags INTERFACE ${PROJECT_SOURCE_DIR})

# kv_add_subdirectory_if_present(<dir>): folders appear when they get their first code.
# A build folder named "mods" beside kestrion_velko.exe (runtime/) would make the program start
# the mod selector, so runtime/mods builds into runtime/mods.build.
function(kv_add_subdirectory_if_present dir)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    set(binary ${PROJECT_BINARY_DIR}/${dir})
    if(dir STREQUAL "runtime/mods")
      set(binary ${PROJECT_BINARY_DIR}/runtime/mods.build)
    endif()
    add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${binary})
  endif()
endfunction()

# kv_library(<name> SOURCES ... [DEPS ...] [SYSTEM_LIBS ...])
# A subsystem's static library; its public header is included as "runtime/core/core.h" etc.
function(kv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SYSTEM_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC kv_build_flags ${ARG_DEPS} ${ARG_SYSTEM_LIBS})
endfunction()

# kv_executable(<name> [WIN32] SOURCES ... [DEPS ...] [OUTPUT_NAME ...])
function(kv_executable name)
  cmake_parse_arguments(ARG "WIN32" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  if(ARG_WIN32)
    add_executable(${name} WIN32 ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE kv_build_flags ${ARG_DEPS})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME "${ARG_OUTPUT_NAME}")
  endif()
endfunction()

# xbyak, header only, from Debian's libxbyak-dev: exposed through a folder of its own in the
# build tree so the cross build never sees the rest of the host's include folder.
set(KV_XBYAK_SOURCE "/usr/include/xbyak" CACHE PATH "Folder holding xbyak.h")
if(EXISTS ${KV_XBYAK_SOURCE}/xbyak.h AND NOT TARGET kv_xbyak)
  set(_kv_xbyak_root ${PROJECT_BINARY_DIR}/_deps/xbyak-include)
  file(MAKE_DIRECTORY ${_kv_xbyak_root})
  if(NOT EXISTS ${_kv_xbyak_root}/xbyak)
    file(CREATE_LINK ${KV_XBYAK_SOURCE} ${_kv_xbyak_root}/xbyak SYMBOLIC)
  endif()
  add_library(kv_xbyak INTERFACE)
  target_include_directories(kv_xbyak SYSTEM INTERFACE ${_kv_xbyak_root})
endif()

# The translated module: one library, kv_generated, supplying the guest function table and the
# translated functions. A release build takes it from generated/; fixture builds from the tests.
function(kv_add_generated_module)
  set(dir "${KV_GENERATED_DIR}")
  if(dir STREQUAL "")
    if(KV_FIXTURE_BUILD)
      set(dir ${PROJECT_SOURCE_DIR}/tests/fixtures/module)
    else()
      set(dir ${PROJECT_SOURCE_DIR}/generated)
    endif()
  endif()
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir} ${PROJECT_BINARY_DIR}/generated-module)
  elseif(NOT KV_FIXTURE_BUILD)
    message(FATAL_ERROR "No translated module in ${dir} (set KV_GENERATED_DIR)")
  endif()
endfunction()

# kv_build_machine_output(<source> OUTPUT <files...> [ARGS <args...>] COMMENT <text>): compiles a
# one-file C++ program of this repository with the build machine's own compiler and runs it to
# write the given files (assets the programs embed). The program gets ARGS, else the output.
function(kv_build_machine_output source)
  cmake_parse_arguments(ARG "" "COMMENT" "OUTPUT;ARGS" ${ARGN})
  find_program(KV_HOST_CXX NAMES c++ g++ clang++ DOC "C++ compiler of the build machine")
  if(NOT KV_HOST_CXX)
    message(FATAL_ERROR "A C++ compiler for the build machine is needed for ${source}")
  endif()
  get_filename_component(name ${source} NAME_WE)
  set(program ${CMAKE_CURRENT_BINARY_DIR}/${name})
  if(NOT ARG_ARGS)
    set(ARG_ARGS ${ARG_OUTPUT})
  endif()
  add_custom_command(OUTPUT ${program}
    COMMAND ${KV_HOST_CXX} -std=c++20 -O1 ${CMAKE_CURRENT_SOURCE_DIR}/${source} -o ${program}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source}
    COMMENT "Building ${name}")
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${program} ${ARG_ARGS}
    DEPENDS ${program}
    COMMENT "${ARG_COMMENT}")
endfunction()
