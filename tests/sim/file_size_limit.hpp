// A full disk for tests: limits the size of every file this process writes
// (RLIMIT_FSIZE, with the signal that would end the process ignored) for
// the life of the object. A write past the limit writes what fits and fails
// with EFBIG, as a write on a disk that fills does.
#pragma once

#include <cstdint>

namespace tamso::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    std::uint64_t old_soft_;
    void (*old_handler_)(int);
};

}  // namespace tamso::testing
