# Release constants shared by both programs: the SHA-256 of the supported default.xbe, the
# installed inventory's file count and byte total, and the fixed 64-bit seed of the game's stream
# scrambler (a value of its code this repository does not hold). A release configure must name
# them; fixture builds take them from the fixture game (tests/fixtures/release.cmake).
set(KV_XBE_SHA256 "" CACHE STRING "SHA-256 (64 hex digits) of the supported default.xbe")
set(KV_INVENTORY_FILE_COUNT "" CACHE STRING "File count of the installed retail inventory")
set(KV_INVENTORY_BYTE_TOTAL "" CACHE STRING "Byte total of the installed retail inventory")
set(KV_SCRAMBLER_SEED "" CACHE STRING "Seed of the game's stream scrambler, 16 hex digits (high word first)")
# FNV-1a 32 digests (8 hex digits) of the two weapon sound banks PS2 UPGRADES patches.
set(KV_UPGRADE_AUTOCA_DIGEST "" CACHE STRING "FNV-1a 32 of the retail w_autoca sound bank (8 hex digits)")
set(KV_UPGRADE_DRAGUN_DIGEST "" CACHE STRING "FNV-1a 32 of the retail w_dragun sound bank (8 hex digits)")

# The setup program's artwork: a folder of the images, the icon and the font notice that
# setup/artwork.rc.in names, the display font's file, its family and the family used when the
# font cannot be added.
set(KV_SETUP_ARTWORK_DIR "" CACHE PATH "Folder of the setup program's artwork (PNGs, icon, font notice)")
set(KV_SETUP_FONT_FILE "" CACHE FILEPATH "TrueType display font embedded in the setup program")
set(KV_SETUP_FONT_FAMILY "" CACHE STRING "Family name of the embedded display font")
set(KV_SETUP_FONT_FALLBACK "" CACHE STRING "System font family used when the display font fails")

if(KV_FIXTURE_BUILD AND EXISTS ${PROJECT_SOURCE_DIR}/tests/fixtures/release.cmake)
  include(${PROJECT_SOURCE_DIR}/tests/fixtures/release.cmake)
  include(${PROJECT_SOURCE_DIR}/tests/fixtures/artwork/artwork.cmake)
endif()

if(NOT KV_NATIVE)
  string(LENGTH "${KV_XBE_SHA256}" _kv_len)
  if(NOT _kv_len EQUAL 64 OR NOT KV_XBE_SHA256 MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "KV_XBE_SHA256 must be the 64-digit SHA-256 of the supported default.xbe")
  endif()
  if(NOT KV_INVENTORY_FILE_COUNT MATCHES "^[0-9]+$" OR NOT KV_INVENTORY_BYTE_TOTAL MATCHES "^[0-9]+$")
    message(FATAL_ERROR "KV_INVENTORY_FILE_COUNT and KV_INVENTORY_BYTE_TOTAL must be set for a release")
  endif()
  if(NOT KV_SCRAMBLER_SEED MATCHES "^[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]$")
    message(FATAL_ERROR "KV_SCRAMBLER_SEED must be the 16-digit seed of the game's stream scrambler")
  endif()
  foreach(_kv_digest_name IN ITEMS KV_UPGRADE_AUTOCA_DIGEST KV_UPGRADE_DRAGUN_DIGEST)
    if(NOT ${_kv_digest_name} MATCHES "^[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]$")
      message(FATAL_ERROR "${_kv_digest_name} must be the 8-digit FNV-1a digest of its sound bank")
    endif()
  endforeach()
  if(NOT IS_DIRECTORY "${KV_SETUP_ARTWORK_DIR}" OR NOT EXISTS "${KV_SETUP_FONT_FILE}" OR
     KV_SETUP_FONT_FAMILY STREQUAL "" OR KV_SETUP_FONT_FALLBACK STREQUAL "")
    message(FATAL_ERROR "KV_SETUP_ARTWORK_DIR, KV_SETUP_FONT_FILE, KV_SETUP_FONT_FAMILY and KV_SETUP_FONT_FALLBACK must be set for a release")
  endif()
  enable_language(RC)
  string(TOLOWER "${KV_XBE_SHA256}" KV_XBE_SHA256_LOWER)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/release_constants.h.in
                 ${PROJECT_BINARY_DIR}/include/kv_release_constants.h @ONLY)
  add_library(kv_release_constants INTERFACE)
  target_include_directories(kv_release_constants INTERFACE ${PROJECT_BINARY_DIR}/include)
endif()
