#include "core/build_info.hpp"

// Made by the build at every build: the TAMSO_BUILD_* texts of the revision.
#include "core/build_stamp.hpp"

namespace tamso {

#if defined(TAMSO_BUILD_TIMESTAMP) && defined(TAMSO_BUILD_TIMESTAMP_COMPACT) && \
    defined(TAMSO_BUILD_GIT_HASH)
const char* const BUILD_TIMESTAMP = TAMSO_BUILD_TIMESTAMP;
const char* const BUILD_TIMESTAMP_COMPACT = TAMSO_BUILD_TIMESTAMP_COMPACT;
const char* const BUILD_GIT_HASH = TAMSO_BUILD_GIT_HASH;
const char* const BUILD_LABEL = TAMSO_BUILD_TIMESTAMP_COMPACT "+" TAMSO_BUILD_GIT_HASH;
#else
// Not stamped by the build: the identity is missing.
const char* const BUILD_TIMESTAMP = "";
const char* const BUILD_TIMESTAMP_COMPACT = "";
const char* const BUILD_GIT_HASH = "";
const char* const BUILD_LABEL = "";
#endif

}  // namespace tamso
