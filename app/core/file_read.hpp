// Reading a whole file from outside without letting its size take the
// memory: a device such as /dev/zero or a huge file is given up on as soon as
// it holds more than the caller's bound.
#pragma once

#include <cstddef>
#include <string>

namespace tamso {

// What read_bounded found: the bytes, or why there are none (errno of the
// failing call, or a file longer than the bound).
struct BoundedRead {
    std::string bytes;
    int error = 0;           // non-zero: the file could not be opened or read
    bool too_large = false;  // more than max_bytes: refused, nothing kept
};
// Reads a whole file (a directory fails with EISDIR), giving up as soon as
// it holds more than max_bytes, so that /dev/zero or a huge file cannot
// take the memory. Never throws for the file's own failures.
BoundedRead read_bounded(const std::string& path, std::size_t max_bytes);

}  // namespace tamso
