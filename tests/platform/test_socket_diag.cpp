// The helper's reading of sock_diag: against the kernel itself, and against a stand-in kernel for
// the replies a real one will not give (cut short, marked interrupted, refused, ended early).

#include <gtest/gtest.h>

#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/netadmin/socket_diag.h"
#include "tests/platform/scripted_kernel.h"

namespace {

using netadmin::UdpSocket;
using netadmin::UnixListener;

using Bytes = std::vector<uint8_t>;

// Builds one sock_diag reply for a listening unix stream socket with the given dump sequence and
// inode. The table passes NLM_F_MULTI | NLM_F_DUMP_INTR as flags for an interrupted dump and
// leaves the default otherwise.
Bytes Listener(uint32_t sequence, uint32_t inode, const std::string& name, std::optional<uint32_t> uid,
               uint16_t flags = NLM_F_MULTI) {
    unix_diag_msg info = {};
    info.udiag_family = AF_UNIX;
    info.udiag_type = SOCK_STREAM;
    info.udiag_state = TCP_LISTEN;
    info.udiag_ino = inode;
    KernelMessage message(SOCK_DIAG_BY_FAMILY, sequence, flags);
    message.Family(info);
    // An empty name sends no name attribute at all; the reader then gives an empty name with
    // abstract false, as for inode 9 in the first row.
    if (!name.empty())
        message.Attribute(UNIX_DIAG_NAME, name.data(), name.size());
    // Without a uid there is no UNIX_DIAG_UID attribute, and the table expects
    // netadmin::kUnknownUid in its place.
    if (uid)
        message.Attribute(UNIX_DIAG_UID, *uid);
    return message.Bytes();
}

// Builds one reply for an IPv4 UDP socket. `memoryValues` sets how many uint32 figures the
// INET_DIAG_SKMEMINFO attribute carries, so a count below SK_MEMINFO_VARS gives a short attribute.
Bytes Udp(uint32_t sequence, uint32_t inode, uint32_t uid, std::size_t memoryValues, uint32_t queued,
          uint32_t buffer) {
    inet_diag_msg info = {};
    info.idiag_family = AF_INET;
    info.idiag_inode = inode;
    info.idiag_uid = uid;
    // Zeroed so that every figure but the queued bytes and the receive buffer reads 0.
    uint32_t memory[SK_MEMINFO_VARS] = {};
    memory[SK_MEMINFO_RMEM_ALLOC] = queued;
    memory[SK_MEMINFO_RCVBUF] = buffer;
    return KernelMessage(SOCK_DIAG_BY_FAMILY, sequence, NLM_F_MULTI)
        .Family(info)
        .Attribute(INET_DIAG_SKMEMINFO, memory, memoryValues * sizeof(uint32_t))
        .Bytes();
}

// The message with its last attribute said to be `more` bytes longer than the message holds.
Bytes LastAttributeRunsOver(Bytes message, std::size_t familySize, uint16_t more) {
    // Attributes begin after the netlink header and the aligned family struct. Each step moves by
    // the aligned rta_len, and `last` keeps the start of the last attribute header that fits
    // inside the message.
    std::size_t at = NLMSG_SPACE(familySize);
    std::size_t last = at;
    while (at + sizeof(rtattr) <= message.size()) {
        rtattr attribute;
        std::memcpy(&attribute, message.data() + at, sizeof attribute);
        last = at;
        at += RTA_ALIGN(attribute.rta_len);
    }
    rtattr attribute;
    std::memcpy(&attribute, message.data() + last, sizeof attribute);
    // For a Listener with name and uid, the last attribute is the uid. Widened by 64, it claims
    // bytes past the message, and the table expects the name kept but the uid unknown.
    attribute.rta_len = static_cast<unsigned short>(attribute.rta_len + more);
    std::memcpy(message.data() + last, &attribute, sizeof attribute);
    return message;
}

// The message whose length leaves off the last `cut` bytes, unaligned.
Bytes EndsEarly(Bytes message, uint32_t cut) {
    // Shortens nlmsg_len by `cut` and trims the bytes to match. With a cut of 2 from a Listener,
    // the length is no longer a multiple of 4, and the uid's 4-byte value loses half; the table
    // expects the name kept and the uid unknown.
    nlmsghdr header;
    std::memcpy(&header, message.data(), sizeof header);
    header.nlmsg_len -= cut;
    std::memcpy(message.data(), &header, sizeof header);
    message.resize(header.nlmsg_len);
    return message;
}

// The explicit length of 30 keeps the leading NUL, which a constructor from a char pointer would
// stop at. The reader reports this name without the NUL and with abstract true, as `named` shows.
const std::string kName = std::string("\0quillbeam-netadmin.64011.00ff", 30);

// Dumps numbered 1 to `tries`, each with a listener and marked interrupted.
std::vector<Bytes> InterruptedEachTime(uint32_t tries) {
    // Try n is dump n, so sequence numbers run 1 to `tries`. Every dump is complete and ended, but
    // each is marked interrupted.
    std::vector<Bytes> datagrams;
    for (uint32_t sequence = 1; sequence <= tries; ++sequence)
        datagrams.push_back(
            Datagram({Listener(sequence, 3, kName, 1, NLM_F_MULTI | NLM_F_DUMP_INTR), DoneMessage(sequence)}));
    return datagrams;
}

TEST(SocketDiag, TheStandInKernelsRepliesAreReadOrRefusedWithTheirReason) {
    struct Row {
        const char* what;
        std::vector<Bytes> datagrams;
        int result;
        std::vector<UnixListener> listeners;
    };
    // What the kName reply with inode 7 and uid 64011 should read as.
    const UnixListener named{7, 64011, true, "quillbeam-netadmin.64011.00ff"};
    // Among the rows: only replies numbered 1 count, so DoneMessage(5) does not end the dump; a
    // payload of 4 bytes is too short for unix_diag_msg and is dropped; an error message with
    // errno 0 is an acknowledgement, not a dump; and a done carrying -ENOBUFS fails the whole read
    // even though a listener came before it.
    const Row rows[] = {
        {"two listeners, one by path, one without a name",
         {Datagram({Listener(1, 7, kName, 64011), Listener(1, 8, "/run/x.sock", 0)}),
          Datagram({Listener(1, 9, "", 5), DoneMessage(1)})},
         0,
         {named, {8, 0, false, "/run/x.sock"}, {9, 5, false, ""}}},
        {"a kernel that does not say whose it is", {Datagram({Listener(1, 7, kName, std::nullopt), DoneMessage(1)})},
         0, {{7, netadmin::kUnknownUid, true, named.name}}},
        {"replies to another request are passed over",
         {Datagram({Listener(5, 3, kName, 1), Listener(1, 7, kName, 64011), DoneMessage(5), DoneMessage(1)})},
         0,
         {named}},
        {"a last attribute longer than its message ends its message",
         {Datagram({LastAttributeRunsOver(Listener(1, 7, kName, 64011), sizeof(unix_diag_msg), 64), DoneMessage(1)})},
         0,
         {{7, netadmin::kUnknownUid, true, named.name}}},
        {"a message ending unaligned in its last attribute",
         {Datagram({EndsEarly(Listener(1, 7, kName, 64011), 2)}), Datagram({DoneMessage(1)})},
         0,
         {{7, netadmin::kUnknownUid, true, named.name}}},
        {"a message shorter than its family header is passed over",
         {Datagram({KernelMessage(SOCK_DIAG_BY_FAMILY, 1, NLM_F_MULTI).Family(uint32_t{7}).Bytes(), DoneMessage(1)})},
         0,
         {}},
        {"a message longer than its datagram ends the datagram",
         {KernelMessage(SOCK_DIAG_BY_FAMILY, 1, NLM_F_MULTI).Family(unix_diag_msg{}).Bytes(8)},
         -ENODATA,
         {}},
        {"a refusal keeps its errno", {ErrorMessage(1, -EPERM)}, -EPERM, {}},
        {"a dump that failed part-way keeps its errno",
         {Datagram({Listener(1, 7, kName, 64011), DoneMessage(1, -ENOBUFS)})},
         -ENOBUFS,
         {}},
        {"an acknowledgement is no dump", {ErrorMessage(1, 0)}, -EBADMSG, {}},
        {"an error message without its errno", {KernelMessage(NLMSG_ERROR, 1).Bytes()}, -EBADMSG, {}},
        {"a dump that never ends", {Datagram({Listener(1, 7, kName, 64011)})}, -ENODATA, {}},
        {"an interrupted dump is read again",
         {Datagram({Listener(1, 3, kName, 1, NLM_F_MULTI | NLM_F_DUMP_INTR), DoneMessage(1)}),
          Datagram({Listener(2, 7, kName, 64011), DoneMessage(2)})},
         0,
         {named}},
        // More tries queued than the reader makes: one that kept on would meet their end instead.
        {"one interrupted each time is refused after a few tries", InterruptedEachTime(10), -EINTR, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedKernel kernel;
        for (const Bytes& datagram : row.datagrams)
            ASSERT_TRUE(kernel.Queue(datagram));
        kernel.End();
        std::vector<UnixListener> listeners;
        EXPECT_EQ(netadmin::ListeningUnixSockets(listeners, kernel.Take()), row.result);
        // On failure nothing may be left in the output. In the -ENOBUFS row, for instance, inode 7
        // was read before the failing done and must be gone.
        if (row.result != 0) {
            EXPECT_TRUE(listeners.empty()) << "a failed read left " << listeners.size();
            continue;
        }
        // Order matters: in the first row, listeners from both datagrams must come out as 7, 8, 9.
        ASSERT_EQ(listeners.size(), row.listeners.size());
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            EXPECT_EQ(listeners[i].inode, row.listeners[i].inode) << i;
            EXPECT_EQ(listeners[i].uid, row.listeners[i].uid) << i;
            EXPECT_EQ(listeners[i].abstract, row.listeners[i].abstract) << i;
            EXPECT_EQ(listeners[i].name, row.listeners[i].name) << i;
        }
    }
}

// Lengths are signed: a last message that ends unaligned ends the datagram, and what lies beyond
// the datagram's length is never read as a message.
TEST(SocketDiag, ADatagramEndsWithItsLastMessageEvenUnaligned) {
    // The second message is cut by 2, so `length` ends unaligned. The bytes are then padded to
    // alignment, and a third listener with inode 8 is put past `length`. ReadDumpPart is given
    // only `length`, so inode 8 must not be seen.
    const Bytes last = EndsEarly(Listener(1, 7, kName, 64011), 2);
    Bytes bytes = Datagram({Listener(1, 6, kName, 64011), last});
    const std::size_t length = bytes.size();
    // Padding puts inode 8 exactly where a reader that aligned past the datagram's end would look
    // for a next message.
    bytes.resize(NLMSG_ALIGN(length));
    const Bytes beyond = Listener(1, 8, kName, 64011);
    bytes.insert(bytes.end(), beyond.begin(), beyond.end());
    std::vector<uint32_t> seen;
    bool interrupted = false;
    // Reads one datagram for sequence 1, passing each message to the callback. It returns 0 here
    // although no done message came, and it reports through `interrupted` whether any message was
    // marked NLM_F_DUMP_INTR.
    EXPECT_EQ(netadmin::ReadDumpPart(bytes.data(), length, 1, interrupted,
                                     [&](const nlmsghdr& m) {
                                         unix_diag_msg info;
                                         std::memcpy(&info, NLMSG_DATA(&m), sizeof info);
                                         seen.push_back(info.udiag_ino);
                                     }),
              0);
    EXPECT_EQ(seen, (std::vector<uint32_t>{6, 7}));
    EXPECT_FALSE(interrupted);
}

// Checks the single request the reader sends: a dump of AF_UNIX sockets limited to the listen
// state, asking for name and owner.
TEST(SocketDiag, AskForListeningUnixSocketsWithNameAndOwner) {
    ScriptedKernel kernel;
    ASSERT_TRUE(kernel.Queue(DoneMessage(1)));
    std::vector<UnixListener> listeners;
    // The request goes to the stand-in's other end, which the test keeps.
    ASSERT_EQ(netadmin::ListeningUnixSockets(listeners, kernel.Take()), 0);
    const auto requests = kernel.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request must hold the header and a whole unix_diag_req before either is copied out.
    ASSERT_GE(requests[0].size(), NLMSG_LENGTH(sizeof(unix_diag_req)));
    nlmsghdr header;
    std::memcpy(&header, requests[0].data(), sizeof header);
    unix_diag_req request;
    std::memcpy(&request, requests[0].data() + NLMSG_HDRLEN, sizeof request);
    EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(request.sdiag_family, AF_UNIX);
    // A bitmask of states: TCP_LISTEN is 10, so only bit 10 is set.
    EXPECT_EQ(request.udiag_states, 1u << TCP_LISTEN);
    EXPECT_EQ(request.udiag_show, static_cast<uint32_t>(UDIAG_SHOW_NAME | UDIAG_SHOW_UID));
}

// The first reply carries all figures (queued 100, buffer 16 << 20 = 16777216). The second carries
// only one figure, so both its queued bytes and its buffer read as kUnknownSize, even though 100
// was passed for each.
TEST(SocketDiag, AUdpSocketWithoutItsMemoryFiguresCountsAsLarge) {
    ScriptedKernel kernel;
    ASSERT_TRUE(kernel.Queue(Datagram(
        {Udp(1, 7, 64011, SK_MEMINFO_VARS, 100, 16 << 20), Udp(1, 8, 64011, 1, 100, 100), DoneMessage(1)})));
    kernel.End();
    std::vector<UdpSocket> sockets;
    ASSERT_EQ(netadmin::UdpSockets(sockets, kernel.Take()), 0);
    ASSERT_EQ(sockets.size(), 2u);
    EXPECT_EQ(sockets[0].inode, 7u);
    EXPECT_EQ(sockets[0].uid, 64011u);
    EXPECT_EQ(sockets[0].queued, 100u);
    EXPECT_EQ(sockets[0].receiveBuffer, 16u << 20);
    EXPECT_EQ(sockets[1].queued, netadmin::kUnknownSize);
    EXPECT_EQ(sockets[1].receiveBuffer, netadmin::kUnknownSize);
}

// The kernel's own answers: a listener and a UDP socket of this process are among them.
TEST(SocketDiag, TheKernelListsThisProcesssSockets) {
    // Against the real kernel. sun_path[0] stays 0 from the zeroing, which makes the name
    // abstract. The address length counts the NUL and the text but no terminator, so the kernel's
    // name is exactly `text`. The pid keeps concurrent runs apart.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name = {};
    name.sun_family = AF_UNIX;
    const std::string text = "quillbeam-socket-diag-test." + std::to_string(getpid());
    std::memcpy(name.sun_path + 1, text.data(), text.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&name),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size())),
              0);
    ASSERT_EQ(listen(listener, 1), 0);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    // Zeroed address and port: any address, on a port the kernel chooses.
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    struct stat listenerInfo = {};
    struct stat udpInfo = {};
    // The inode from fstat is how each socket is found in the kernel's lists.
    fstat(listener, &listenerInfo);
    fstat(udp, &udpInfo);

    std::vector<UnixListener> listeners;
    // Without a second argument the reader asks the real kernel.
    ASSERT_EQ(netadmin::ListeningUnixSockets(listeners), 0);
    const auto found = std::find_if(listeners.begin(), listeners.end(),
                                    [&](const UnixListener& l) { return l.inode == listenerInfo.st_ino; });
    ASSERT_NE(found, listeners.end());
    EXPECT_TRUE(found->abstract);
    EXPECT_EQ(found->name, text);
    EXPECT_EQ(found->uid, getuid());

    std::vector<UdpSocket> sockets;
    ASSERT_EQ(netadmin::UdpSockets(sockets), 0);
    const auto mine = std::find_if(sockets.begin(), sockets.end(),
                                   [&](const UdpSocket& s) { return s.inode == udpInfo.st_ino; });
    ASSERT_NE(mine, sockets.end());
    EXPECT_EQ(mine->uid, getuid());
    int buffer = 0;
    socklen_t length = sizeof buffer;
    // With nothing sent, queued must be 0, and the reported buffer must match SO_RCVBUF.
    getsockopt(udp, SOL_SOCKET, SO_RCVBUF, &buffer, &length);
    EXPECT_EQ(mine->receiveBuffer, static_cast<uint32_t>(buffer));
    EXPECT_EQ(mine->queued, 0u);
    close(listener);
    close(udp);
}

// The kernel's filter by mark lists the marked socket and no other, and its lookup by inode names a
// datagram socket's peer, and that peer's name, type and owner.
TEST(SocketDiag, TheKernelFiltersByMarkAndLooksUpOneSocketByInode) {
    // Setting SO_MARK needs privilege, so the test skips unless the effective uid is 0.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mark a socket";
    // The high 16 bits are fixed, and the low 16 come from the pid, so concurrent runs use
    // different marks.
    const uint32_t mark = 0x7E570000u | (static_cast<uint32_t>(getpid()) & 0xFFFFu);
    const int marked = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Bound like the marked socket but left unmarked; the filter must leave it out, so exactly one
    // socket is expected.
    const int plain = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(setsockopt(marked, SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    ASSERT_EQ(bind(marked, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(bind(plain, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    struct stat markedInfo = {};
    fstat(marked, &markedInfo);
    std::vector<UdpSocket> sockets;
    ASSERT_EQ(netadmin::MarkedUdpSockets(mark, sockets), 0);
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0].inode, markedInfo.st_ino);
    EXPECT_EQ(sockets[0].mark, mark);
    EXPECT_EQ(sockets[0].uid, getuid());

    // An abstract unix datagram socket, plus a probe connected to it. The probe's peer must then
    // be the holder's inode.
    const int holder = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un name = {};
    name.sun_family = AF_UNIX;
    const std::string text = "quillbeam-socket-diag-test.dgram." + std::to_string(getpid());
    std::memcpy(name.sun_path + 1, text.data(), text.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&name), size), 0);
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&name), size), 0);
    struct stat holderInfo = {};
    struct stat probeInfo = {};
    fstat(holder, &holderInfo);
    fstat(probe, &probeInfo);
    netadmin::UnixSocket found{};
    ASSERT_EQ(netadmin::UnixSocketByInode(static_cast<uint32_t>(probeInfo.st_ino), found), 0);
    EXPECT_TRUE(found.hasPeer);
    EXPECT_EQ(found.peer, holderInfo.st_ino);
    // The second lookup reuses `found` and overwrites it with the holder's own details.
    ASSERT_EQ(netadmin::UnixSocketByInode(found.peer, found), 0);
    EXPECT_EQ(found.type, static_cast<uint32_t>(SOCK_DGRAM));
    EXPECT_TRUE(found.abstract);
    EXPECT_EQ(found.name, text);
    EXPECT_EQ(found.uid, getuid());
    close(probe);
    close(holder);
    // Once both ends are closed, the holder's inode is no longer listed and the lookup returns
    // -ENOENT.
    EXPECT_EQ(netadmin::UnixSocketByInode(static_cast<uint32_t>(holderInfo.st_ino), found), -ENOENT);
    close(marked);
    close(plain);
}

}  // namespace
