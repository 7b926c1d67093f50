# Writes the build's identity header (OUT) for build_info.cpp; run at every
# build. The header names the revision of SOURCE_DIR (GIT: the git program)
# and the local time at which a build first saw that revision. It is
# rewritten only when the revision changes, so a build at the same revision
# recompiles nothing. Without a revision (no git, not a checkout) the header
# stamps nothing and the program calls itself "unknown".
set(hash "")
if(GIT)
  execute_process(COMMAND "${GIT}" rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE rev RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${rev}" 0 7 hash)
  endif()
endif()

if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  set(old_hash "")
  if(old MATCHES "#define TAMSO_BUILD_GIT_HASH \"([0-9a-f]+)\"")
    set(old_hash "${CMAKE_MATCH_1}")
  endif()
  if(old_hash STREQUAL hash)
    return()
  endif()
endif()

set(text "// Made by the build (cmake/build_stamp.cmake); do not edit.\n#pragma once\n")
if(hash)
  string(TIMESTAMP stamp "%Y-%m-%d %H:%M:%S")
  string(TIMESTAMP compact "%Y%m%d_%H%M%S")
  string(APPEND text "#define TAMSO_BUILD_TIMESTAMP \"${stamp}\"\n"
                     "#define TAMSO_BUILD_TIMESTAMP_COMPACT \"${compact}\"\n"
                     "#define TAMSO_BUILD_GIT_HASH \"${hash}\"\n")
endif()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
