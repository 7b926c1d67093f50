/*
 * Reads a file piece by piece through the POSIX calls and returns either its whole content or a
 * reason with no bytes.
 */
#include "core/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tamso {

BoundedRead read_bounded(const std::string& path, std::size_t max_bytes) {
    BoundedRead r;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.error = errno;
        return r;
    }
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            r.error = errno;
            break;
        }
        r.bytes.append(buf, static_cast<std::size_t>(got));
        // Checked after the append, so the text can pass the bound by up to one buffer before it
        // is dropped; exactly max_bytes is accepted.
        if (r.bytes.size() > max_bytes) {
            r.too_large = true;
            break;
        }
    }
    ::close(fd);
    if (r.error || r.too_large) r.bytes.clear();
    return r;
}

}  // namespace tamso
