// The broadcast out of every adapter, the receive buffer and adopted sockets, on real sockets in
// namespaces of the test's own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "network/udp_socket.h"
#include "tests/netns/netns.h"
#include "tests/support/capabilities.h"

namespace {

constexpr uint16_t kPort = 0x1234;

// A socket bound to the port on every address of the namespace the calling thread is in.
int Listener() {
    const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

// The sender addresses of the datagrams that reach the listener within the wait.
std::vector<std::string> Senders(int listener, int waitMs) {
    std::vector<std::string> senders;
    pollfd descriptor{listener, POLLIN, 0};
    while (poll(&descriptor, 1, waitMs) == 1) {
        char bytes[64];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        if (recvfrom(listener, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&from), &length) < 0)
            break;
        senders.push_back(inet_ntoa(from.sin_addr));
    }
    return senders;
}

uint32_t RmemMax() {
    std::ifstream file("/proc/sys/net/core/rmem_max");
    uint32_t value = 0;
    file >> value;
    return value;
}

// One link a case from the sender's namespace to a listener of its own, none with a route.
TEST(GIdUDPBase, BroadcastLeavesThroughEveryAdapterThatIsUpAndHasAnAddress) {
    if (auto why = netns::Unavailable())
        GTEST_SKIP() << *why;
    struct Link {
        const char* what;
        const char* sender;    // the sender's address on the link; empty: none
        const char* extra;     // a second address of the sender's adapter, added after the first
        bool up;               // the sender's end
        const char* expected;  // where the one datagram comes from; empty: none comes
    };
    const Link links[] = {
        {"plain", "192.0.2.1/24", "", true, "192.0.2.1"},
        {"with an extra address", "198.51.100.1/24", "1.1.1.4/24", true, "198.51.100.1"},
        {"down", "10.9.0.1/24", "", false, ""},
        {"no address", "", "", true, ""},
    };
    netns::Lab lab;
    const std::string pc = lab.AddNamespace("pc");
    std::vector<int> listeners;
    int n = 0;
    for (const Link& link : links) {
        const std::string far = lab.AddNamespace("far");
        const std::string farAddress = "10.200." + std::to_string(++n) + ".2/16";
        const auto ends = lab.Link(pc, link.sender, far, farAddress);
        if (*link.extra)
            lab.Ip(pc, {"addr", "add", link.extra, "dev", ends.first});
        if (!link.up)
            lab.Ip(pc, {"link", "set", ends.first, "down"});
        int listener = -1;
        lab.RunIn(far, [&] { listener = Listener(); });
        ASSERT_GE(listener, 0);
        listeners.push_back(listener);
    }

    lab.RunIn(pc, [&] {
        GIdUDPBase socket;
        try {
            socket.SendBroadcast("probe", 5, kPort);
        } catch (const GIdException& e) {
            FAIL() << e.what() << " " << e.Code();
        }
    });
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        SCOPED_TRACE(links[i].what);
        const auto senders = Senders(listeners[i], *links[i].expected ? 2000 : 200);
        close(listeners[i]);
        if (*links[i].expected) {
            ASSERT_EQ(senders.size(), 1u);
            EXPECT_EQ(senders[0], links[i].expected);
        } else {
            EXPECT_TRUE(senders.empty()) << senders.size() << " arrived, the first from " << senders[0];
        }
    }
}

TEST(GIdUDPBase, BroadcastThroughNoAdapterFails) {
    if (auto why = netns::Unavailable())
        GTEST_SKIP() << *why;
    netns::Lab lab;
    // The loopback alone, and an adapter without an address.
    const std::string pc = lab.AddNamespace("pc");
    const std::string far = lab.AddNamespace("far");
    lab.Link(pc, "", far, "192.0.2.2/24");
    lab.RunIn(pc, [&] {
        GIdUDPBase socket;
        try {
            socket.SendBroadcast("probe", 5, kPort);
            ADD_FAILURE() << "a broadcast left without an adapter";
        } catch (const GIdEBroadcast& e) {
            EXPECT_STREQ(e.what(), "broadcast failed");
            EXPECT_EQ(e.Code(), ENETUNREACH);
        }
    });
}

TEST(GIdUDPBase, ReceiveBufferPassesTheSystemLimitOnlyWithTheRight) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the forced receive buffer needs CAP_NET_ADMIN";
    const uint32_t limit = RmemMax();
    ASSERT_GT(limit, 0u);
    // More than the limit, so that the two ways differ; Linux reports twice what it granted.
    const uint32_t asked = limit + (1u << 20);
    {
        GIdUDPBase socket;
        EXPECT_EQ(socket.SetReceiveBuffer(asked), 2 * asked);
    }
    RunWithoutCapabilities({CAP_NET_ADMIN}, [&] {
        GIdUDPBase socket;
        EXPECT_EQ(socket.SetReceiveBuffer(asked), 2 * limit);
        // Below the limit the plain way grants it all.
        GIdUDPBase small;
        EXPECT_EQ(small.SetReceiveBuffer(limit / 2), 2 * (limit / 2));
    });
}

TEST(GIdUDPBase, ReceiveBufferOfAClosedSocketIsZero) {
    GIdUDPBase socket;
    socket.Close();
    EXPECT_EQ(socket.SetReceiveBuffer(1u << 20), 0u);
}

TEST(GIdUDPBase, AnAdoptedSocketIsUsedAsItIsAndClosedWithTheObject) {
    const int handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(handle, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length);
    const int big = 300000;
    setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    int before = 0;
    length = sizeof before;
    getsockopt(handle, SOL_SOCKET, SO_RCVBUF, &before, &length);
    {
        GIdUDPBase adopted(handle);
        EXPECT_EQ(adopted.Handle(), handle);
        EXPECT_NE(fcntl(handle, F_GETFD) & FD_CLOEXEC, 0);
        int now = 0;
        length = sizeof now;
        getsockopt(handle, SOL_SOCKET, SO_RCVBUF, &now, &length);
        EXPECT_EQ(now, before);
        // It sends to itself and hears it, on its own bound port.
        GIdAddress self(ntohs(local.sin_port));
        self.sin_addr = local.sin_addr;
        EXPECT_EQ(adopted.SendTo(self, "ping", 4, timeval{1, 0}), 4);
        char bytes[8];
        GIdAddress from;
        EXPECT_EQ(adopted.ReceiveFrom(bytes, sizeof bytes, from, timeval{2, 0}), 4);
        EXPECT_EQ(from.sin_port, local.sin_port);
    }
    EXPECT_EQ(fcntl(handle, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(GIdUDPBase, AdoptingWhatIsNoIPv4UdpSocketFailsAndClosesIt) {
    struct Case {
        const char* what;
        int (*open)();
    };
    const Case cases[] = {
        {"a pipe",
         [] {
             int ends[2];
             if (pipe(ends) != 0)
                 return -1;
             close(ends[1]);
             return ends[0];
         }},
        {"a TCP socket", [] { return socket(AF_INET, SOCK_STREAM, 0); }},
        {"an IPv6 UDP socket", [] { return socket(AF_INET6, SOCK_DGRAM, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int handle = c.open();
        ASSERT_GE(handle, 0);
        try {
            GIdUDPBase adopted(handle);
            ADD_FAILURE() << "adopted";
        } catch (const GIdException& e) {
            EXPECT_STREQ(e.what(), "Allocating socket failed!");
        }
        EXPECT_EQ(fcntl(handle, F_GETFD), -1) << "left open";
    }
    try {
        GIdUDPBase adopted(-1);
        ADD_FAILURE() << "adopted -1";
    } catch (const GIdException& e) {
        EXPECT_STREQ(e.what(), "Allocating socket failed!");
        EXPECT_EQ(e.Code(), EBADF);
    }
}

}  // namespace
