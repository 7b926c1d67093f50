// The kernel's count of the bytes a socket has received, which tells a
// connection whose bytes are on their way into its session from one that
// sent nothing.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "remote/remote_tcp_info.hpp"

using namespace tamso;

TEST(RemoteTcpInfo, BytesReceivedCountThoseReadAndThoseWaiting) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t size = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    const auto none = tcp_bytes_received(server);
    ASSERT_TRUE(none.has_value()) << "this kernel does not tell";
    EXPECT_EQ(*none, 0u);
    ASSERT_EQ(::send(client, "hello", 5, 0), 5);
    char got[8];
    ASSERT_EQ(::recv(server, got, 2, MSG_WAITALL), 2);  // two read, three waiting
    EXPECT_EQ(tcp_bytes_received(server), std::optional<std::uint64_t>(5));
    EXPECT_FALSE(tcp_bytes_received(-1).has_value());
    ::close(server);
    ::close(client);
    ::close(listener);
}
