/*
 * Lowers the process's soft file-size limit and ignores SIGXFSZ until the destructor puts both
 * back.
 */
#include "file_size_limit.hpp"

#include <signal.h>
#include <sys/resource.h>

namespace tamso::testing {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    rlimit r{};
    ::getrlimit(RLIMIT_FSIZE, &r);
    // The hard limit is left alone, so the soft one can be raised again without privilege.
    old_soft_ = r.rlim_cur;
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    r.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &r);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit r{};
    ::getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = static_cast<rlim_t>(old_soft_);
    ::setrlimit(RLIMIT_FSIZE, &r);
    ::signal(SIGXFSZ, old_handler_);
}

}  // namespace tamso::testing
