// The identity of the build: when it was made and from which revision.
// Every build writes the header core/build_stamp.hpp (in the build folder)
// afresh from the current revision, defining TAMSO_BUILD_TIMESTAMP
// ("YYYY-MM-DD HH:MM:SS", when a build first saw the revision),
// TAMSO_BUILD_TIMESTAMP_COMPACT ("YYYYMMDD_HHMMSS", the same instant) and
// TAMSO_BUILD_GIT_HASH (seven lower-case hex digits) for build_info.cpp.
// A build without a revision (no git, not a checkout) has empty texts
// here, and the program calls itself "unknown".
//
// Read the label only through build_label() (diagnostics).
#pragma once

namespace tamso {

extern const char* const BUILD_TIMESTAMP;
extern const char* const BUILD_TIMESTAMP_COMPACT;
extern const char* const BUILD_GIT_HASH;
// BUILD_TIMESTAMP_COMPACT + "+" + BUILD_GIT_HASH: 23 characters, sortable by
// build time, traceable to a revision.
extern const char* const BUILD_LABEL;

}  // namespace tamso
