# Test programs: GoogleTest built from Debian's sources with the project's compiler, and every
# Windows test run under Wine through CTest's cross-compiling emulator.
include(GoogleTest)

set(KV_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources (Debian's googletest)")
if(NOT EXISTS ${KV_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${KV_GOOGLETEST_SOURCE} (apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${KV_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)

if(CMAKE_CROSSCOMPILING AND WIN32)
  # Each build tree has its own Wine prefix; tools/ctest.sh creates it fresh for every run.
  configure_file(${PROJECT_SOURCE_DIR}/tools/wine-run.sh.in ${PROJECT_BINARY_DIR}/wine-run.sh @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run.sh)
endif()

# kv_test(<name> SOURCES ... [DEPS ...] [TIMEOUT seconds] [FOREGROUND gtest-patterns...])
# One test program; every GoogleTest case becomes a CTest test, listed when CTest runs so a
# build never needs Wine. The cases FOREGROUND names (GoogleTest filter patterns such as
# "Suite.*") need the desktop's foreground: CTest runs them one at a time under the resource
# lock "kv_desktop_foreground", so none waits for its turn inside its own timeout, and with
# KV_DESKTOP_FOREGROUND set, which puts them on the Wine seat tools/ctest.sh keeps for them.
function(kv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;FOREGROUND" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kv_build_flags ${ARG_DEPS} kv_testbench)
  if(NOT ARG_FOREGROUND)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    return()
  endif()
  list(JOIN ARG_FOREGROUND ":" foreground)
  gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      TEST_FILTER "-${foreground}"
      PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      TEST_FILTER "${foreground}"
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK kv_desktop_foreground
                 ENVIRONMENT KV_DESKTOP_FOREGROUND=1)
endfunction()
