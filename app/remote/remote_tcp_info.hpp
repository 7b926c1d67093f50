// What the kernel tells of a TCP socket beyond what the C library's
// declarations show. Kept apart from the units that include the C library's
// <netinet/tcp.h> (Asio among them), whose tcp_info is the older, shorter
// one and cannot be declared beside the kernel's.
#pragma once

#include <cstdint>
#include <optional>

namespace tamso {

// How many bytes of data the socket has received in all, whether read by
// now or not; empty when the kernel does not tell.
std::optional<std::uint64_t> tcp_bytes_received(int fd);

}  // namespace tamso
