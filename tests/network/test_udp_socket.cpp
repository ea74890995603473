/*
 * Checks the UDP client and base socket on loopback against a scripted peer: the defaults, zero
 * and short waits, the texts, codes and flags of receive failures, and when setting the host or
 * port makes a new socket. It also covers connected sockets, pending errors and closed sockets,
 * and the broadcast in namespaces of the test's own. Pair gives a test a client whose socket is
 * already bound and a peer that knows the client's address. The last tests check the exception
 * types and two small helpers.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "network/tftp_client.h"
#include "network/udp_client.h"
#include "tests/netns/netns.h"
#include "tests/network/scripted_peer.h"

namespace {

// A zero wait polls the socket without blocking; kShort waits one second.
constexpr timeval kZero{0, 0};
constexpr timeval kShort{1, 0};

// The port the socket is bound to, or 0 while it has none; getsockname's result is not checked, so
// a failed call also reads as 0.
uint16_t LocalPort(const GIdComponent& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(socket.Handle(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A client aimed at the peer that has sent it one datagram, so that its socket has a local port.
struct Pair {
    ScriptedPeer peer;
    GIdUDPClient client;
    sockaddr_in client_address{};

    // The first SendBuffer binds the client to a port, and the peer learns that address from the
    // datagram. If nothing arrives, client_address stays zeroed.
    Pair() {
        client.SetHost("127.0.0.1");
        client.SetPort(peer.Port());
        client.SendBuffer("x", 1);
        auto hello = peer.Receive();
        if (hello)
            client_address = hello->from;
    }
    void ToClient(const std::string& bytes) { peer.Send(client_address, bytes); }
};

// Before any host is set, the peer is the broadcast address with port 0, and the receive time-out
// is 3 s; the socket is open and the buffer holds 16384 bytes.
TEST(GIdUDPClient, NewClientHasTheBroadcastPeerPortZeroAndThreeSeconds) {
    GIdUDPClient client;
    EXPECT_EQ(client.Peer().Text(), "255.255.255.255");
    EXPECT_EQ(client.Peer().sin_family, AF_INET);
    EXPECT_EQ(ntohs(client.Peer().sin_port), 0);
    EXPECT_EQ(client.ReceiveTimeout().tv_sec, 3);
    EXPECT_EQ(client.ReceiveTimeout().tv_usec, 0);
    EXPECT_NE(client.Handle(), GIdComponent::kInvalidSocket);
    EXPECT_EQ(client.Buffer().Capacity(), 16384u);
}

TEST(GIdUDPClient, ZeroTimeValuePollsTheSocket) {
    Pair pair;
    char buffer[16];
    const auto before = std::chrono::steady_clock::now();
    // With nothing queued, a zero wait throws a timeout at once, well within 500 ms.
    EXPECT_THROW(pair.client.Receive(buffer, sizeof buffer, kZero), GIdETimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));

    pair.ToClient("abc");
    int32_t n = 0;
    // The datagram may need a moment on loopback; then a zero wait finds it.
    for (int i = 0; i < 200 && n == 0; ++i) {
        try {
            n = pair.client.Receive(buffer, sizeof buffer, kZero);
        } catch (const GIdETimeout&) {
        }
    }
    EXPECT_EQ(std::string(buffer, n), "abc");
}

TEST(GIdUDPClient, ReceiveFailuresCarryTheirTexts) {
    Pair pair;
    char buffer[10];

    // An empty datagram is reported as a graceful close, not as zero bytes.
    pair.ToClient("");
    try {
        pair.client.Receive(buffer, sizeof buffer, kShort);
        FAIL() << "an empty datagram was taken";
    } catch (const GIdEClosedGracefully& e) {
        EXPECT_STREQ(e.what(), "closed gracefully");
    }

    // One byte too many for the buffer: the datagram is lost, the next one arrives whole.
    pair.ToClient(std::string(11, 'a'));
    pair.ToClient("fits");
    try {
        pair.client.Receive(buffer, sizeof buffer, kShort);
        FAIL() << "an over-long datagram was taken";
    } catch (const GIdException& e) {
        EXPECT_STREQ(e.what(), "ReceiveBuffer failed!");
        // EMSGSIZE, since the 11 bytes did not fit the 10-byte buffer.
        EXPECT_EQ(e.Code(), EMSGSIZE);
        EXPECT_EQ(e.Flag(), 0);
    }
    GIdAddress from;
    const int32_t n = pair.client.ReceiveFrom(buffer, sizeof buffer, from, kShort);
    EXPECT_EQ(std::string(buffer, n), "fits");
    EXPECT_EQ(from.Text(), "127.0.0.1");
    EXPECT_EQ(ntohs(from.sin_port), pair.peer.Port());

    // A timeout has code 0 and flag 1, unlike the failed receive, whose flag is 0.
    try {
        pair.client.Receive(buffer, sizeof buffer, timeval{0, 20000});
        FAIL() << "nothing was queued";
    } catch (const GIdETimeout& e) {
        EXPECT_STREQ(e.what(), "timeout");
        EXPECT_EQ(e.Code(), 0);
        EXPECT_EQ(e.Flag(), 1);
    }
}

// Bytes after the first zero are dropped; a datagram as long as the client's 16384-byte buffer
// comes back whole.
TEST(GIdUDPClient, ReceiveStringStopsAtTheFirstZeroByte) {
    Pair pair;
    pair.ToClient(std::string("text\0rest", 9));
    EXPECT_EQ(pair.client.ReceiveString(kShort), "text");
    pair.ToClient(std::string(16384, 'z'));
    EXPECT_EQ(pair.client.ReceiveString(kShort).size(), 16384u);
}

// Setting the same host and port keeps the bound socket. Any change replaces it with an unbound
// one (port 0), which the next send binds again.
TEST(GIdUDPClient, SetHostAndSetPortRecreateTheSocketOnlyOnAChange) {
    Pair pair;
    const uint16_t bound = LocalPort(pair.client);
    ASSERT_NE(bound, 0);
    pair.client.SetHost("127.0.0.1");
    pair.client.SetPort(pair.peer.Port());
    EXPECT_EQ(LocalPort(pair.client), bound);

    // The same address in another spelling still counts as a change.
    pair.client.SetHost("127.000.000.001");
    EXPECT_EQ(LocalPort(pair.client), 0);
    EXPECT_EQ(pair.client.Peer().Text(), "127.0.0.1");

    pair.client.SendBuffer("x", 1);
    ASSERT_NE(LocalPort(pair.client), 0);
    pair.client.SetPort(static_cast<uint16_t>(pair.peer.Port() + 1));
    EXPECT_EQ(LocalPort(pair.client), 0);

    // A host that is not an address leaves the peer as the broadcast address.
    pair.client.SetHost("no address");
    EXPECT_EQ(pair.client.Peer().Text(), "255.255.255.255");
}

// Once connected to the peer, the client is not handed a datagram from another port, and Send
// without an address goes to the peer.
TEST(GIdUDPClient, ConnectedSocketHearsOnlyItsPeer) {
    Pair pair;
    ScriptedPeer other;
    GIdAddress peer_address(pair.peer.Port());
    peer_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pair.client.Connect(peer_address);
    other.Send(pair.client_address, "stranger");
    pair.ToClient("peer");
    char buffer[16];
    const int32_t n = pair.client.Receive(buffer, sizeof buffer, kShort);
    EXPECT_EQ(std::string(buffer, n), "peer");
    EXPECT_EQ(pair.client.Send("y", 1, kZero), 1);
    auto got = pair.peer.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "y");
}

// A socket whose wait ends on an error or a hang-up is ready: the receive then reports what the
// socket holds, at once, instead of waiting out its time-out.
TEST(GIdUDPClient, PendingErrorAndHangUpEndTheWaitOfAReceive) {
    // The port of a peer that has gone out of scope, so nothing listens on it.
    uint16_t nobody;
    {
        ScriptedPeer gone;
        nobody = gone.Port();
    }
    GIdUDPClient client;
    GIdAddress closed_port(nobody);
    closed_port.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    client.Connect(closed_port);
    // The port unreachable answer leaves an error pending on the connected socket.
    ASSERT_EQ(client.Send("x", 1, kZero), 1);
    char buffer[16];
    try {
        // A 5 s wait that must end well before its time-out.
        client.Receive(buffer, sizeof buffer, timeval{5, 0});
        FAIL() << "a datagram to a closed port was answered";
    } catch (const GIdETimeout&) {
        FAIL() << "the pending error did not end the wait";
    } catch (const GIdException& e) {
        EXPECT_STREQ(e.what(), "ReceiveBuffer failed!");
        EXPECT_EQ(e.Code(), ECONNREFUSED);
    }

    // Both directions shut down: the wait ends with the hang-up and nothing more will come.
    ASSERT_EQ(shutdown(client.Handle(), SHUT_RDWR), 0);
    try {
        client.Receive(buffer, sizeof buffer, timeval{5, 0});
        FAIL() << "a shut socket received";
    } catch (const GIdETimeout&) {
        FAIL() << "the hang-up did not end the wait";
    } catch (const GIdEClosedGracefully& e) {
        EXPECT_STREQ(e.what(), "closed gracefully");
    }
}

// Receive on a closed socket fails with "invalid socket" and code 0, and Reset opens a new socket.
TEST(GIdUDPClient, ClosedSocketFailsEveryWait) {
    GIdUDPClient client;
    client.Close();
    char buffer[4];
    try {
        client.Receive(buffer, sizeof buffer, kZero);
        FAIL() << "a closed socket received";
    } catch (const GIdException& e) {
        EXPECT_STREQ(e.what(), "invalid socket");
        EXPECT_EQ(e.Code(), 0);
    }
    client.Reset();
    EXPECT_NE(client.Handle(), GIdComponent::kInvalidSocket);
}

// SendBroadcast on a closed socket reports a GIdEBroadcast that carries EBADF, not the plain send
// failure.
TEST(GIdUDPBase, BroadcastOnAClosedSocketFailsAsBroadcast) {
    GIdUDPBase socket;
    socket.Close();
    try {
        socket.SendBroadcast("x", 1, 9);
        FAIL() << "a closed socket broadcast";
    } catch (const GIdEBroadcast& e) {
        EXPECT_STREQ(e.what(), "broadcast failed");
        EXPECT_EQ(e.Code(), EBADF);
    }
}

// The socket's SO_BROADCAST value, or -1 if getsockopt fails.
int BroadcastOption(int handle) {
    int on = -1;
    socklen_t length = sizeof on;
    getsockopt(handle, SOL_SOCKET, SO_BROADCAST, &on, &length);
    return on;
}

// Two namespaces of the test's own on one link, the sender's default route over it, so that the
// broadcast reaches a listener and goes nowhere else.
TEST(GIdUDPBase, BroadcastGoesToAllHostsWithTheOptionOnlyWhileItIsSent) {
    if (auto why = netns::Unavailable())
        GTEST_SKIP() << *why;
    constexpr uint16_t kPort = 0x1234;  // its bytes differ, so the order on the wire shows
    netns::Lab lab;
    const std::string pc = lab.AddNamespace("pc");
    const std::string lan = lab.AddNamespace("lan");
    const auto link = lab.Link(pc, "192.0.2.1/24", lan, "192.0.2.2/24");
    lab.AddRoute(pc, "default", link.first);

    int listener = -1;
    lab.RunIn(lan, [&] {
        listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // IP_PKTINFO makes recvmsg report each datagram's destination address, which is checked
        // below to be the all-hosts address.
        setsockopt(listener, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(kPort);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    });
    ASSERT_GE(listener, 0);

    lab.RunIn(pc, [&] {
        GIdUDPBase socket;
        // The option is off before the broadcast and again after it, so SendBroadcast switches it
        // on only for its own send.
        ASSERT_EQ(BroadcastOption(socket.Handle()), 0);
        try {
            socket.SendBroadcast("probe", 5, kPort);
        } catch (const GIdException& e) {
            FAIL() << e.what() << " " << e.Code();
        }
        EXPECT_EQ(BroadcastOption(socket.Handle()), 0);
        // Switched off again, the socket may not send to all hosts on its own.
        sockaddr_in all{};
        all.sin_family = AF_INET;
        all.sin_port = htons(kPort);
        all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        // Without the option, Linux refuses a send to the broadcast address with EACCES.
        EXPECT_EQ(sendto(socket.Handle(), "again", 5, 0, reinterpret_cast<sockaddr*>(&all), sizeof all), -1);
        EXPECT_EQ(errno, EACCES);
    });

    pollfd descriptor{listener, POLLIN, 0};
    ASSERT_EQ(poll(&descriptor, 1, 5000), 1) << "no broadcast arrived";
    char bytes[16];
    // Room for one in_pktinfo control message.
    char control[CMSG_SPACE(sizeof(in_pktinfo))];
    sockaddr_in from{};
    iovec part{bytes, sizeof bytes};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(listener, &message, 0);
    close(listener);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(bytes, 5), "probe");
    EXPECT_EQ(std::string(inet_ntoa(from.sin_addr)), "192.0.2.1");
    // The first control message is read as the packet info, the only control option switched on
    // for this socket.
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    ASSERT_NE(header, nullptr);
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(header), sizeof info);
    EXPECT_EQ(std::string(inet_ntoa(info.ipi_addr)), "255.255.255.255");
}

// Timeout and TFTP exceptions carry flag 1 and a graceful close carries flag 0; the "absent"
// exception is reachable as a GIdTFTPException through a base reference.
TEST(GIdExceptions, FlagsCodesAndTexts) {
    EXPECT_STREQ(GIdETimeout().what(), "timeout");
    EXPECT_EQ(GIdETimeout().Flag(), 1);
    EXPECT_STREQ(GIdEClosedGracefully().what(), "closed gracefully");
    EXPECT_EQ(GIdEClosedGracefully().Flag(), 0);
    const GIdTFTPException tftp("text");
    EXPECT_EQ(tftp.Flag(), 1);
    EXPECT_EQ(tftp.Code(), 0);
    const GIdTFTPNoAllPacketsException absent;
    EXPECT_STREQ(absent.what(), "some packets are absent");
    EXPECT_EQ(absent.Flag(), 1);
    EXPECT_EQ(absent.Code(), 0);
    const GIdException& as_base = absent;
    EXPECT_NE(dynamic_cast<const GIdTFTPException*>(&as_base), nullptr);
}

// Returns how many zero bytes it passed and leaves the stream at the first other byte; at the
// stream's end it passes none and does not move.
TEST(GIdUtils, SkipZeroBytesStopsAtTheFirstOtherByte) {
    GMemoryStream stream;
    stream.Write("\0\0\0A", 4);
    stream.Seek(0);
    EXPECT_EQ(SkipZeroBytes(stream), 3u);
    EXPECT_EQ(stream.Position(), 3u);
    stream.Seek(4);
    EXPECT_EQ(SkipZeroBytes(stream), 0u);
    EXPECT_EQ(stream.Position(), 4u);
}

// Whole seconds go to tv_sec and the rest, times 1000, to tv_usec: 1500 ms becomes 1 s and 500000
// µs.
TEST(MillisecondsToTimeval, SplitsSecondsAndMicroseconds) {
    struct Case {
        uint32_t ms;
        long seconds;
        long micro;
    };
    for (const Case c : {Case{500, 0, 500000}, Case{1500, 1, 500000}, Case{0, 0, 0}, Case{1000, 1, 0}}) {
        const timeval t = MillisecondsToTimeval(c.ms);
        EXPECT_EQ(t.tv_sec, c.seconds) << c.ms;
        EXPECT_EQ(t.tv_usec, c.micro) << c.ms;
    }
}

}  // namespace
