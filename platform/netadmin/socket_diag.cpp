/*
 * Asks the kernel's sock_diag netlink family about sockets and turns its replies into
 * UnixListener, UdpSocket and UnixSocket entries. Each query builds a SOCK_DIAG_BY_FAMILY request
 * from a family header (unix_diag_req or inet_diag_req_v2), sends it over a NetlinkSocket opened
 * for that one call, and reads each reply's fixed header and then its rtattr attributes. Listings
 * go through DumpOf as dumps; the lookup by inode uses Ask. The reset callback clears the caller's
 * list whenever a try starts over or cannot be sent, so a list never mixes the entries of two
 * tries.
 */
#include "platform/netadmin/socket_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/netadmin/netlink_message.h"
#include "platform/netadmin/netlink_socket.h"

namespace netadmin {
namespace {

// Sends `request` as a dump over a socket of its own (or the stand-in `kernel`) and reads its
// answer whole; `reset` empties what a try gathered.
int DumpOf(int kernel, NetlinkMessage& request, const std::function<void()>& reset,
           const NetlinkSocket::Each& each) {
    NetlinkSocket diag(NETLINK_SOCK_DIAG, kernel);
    // When the request is not whole, nothing is sent, but the caller's list is still cleared
    // before -EMSGSIZE is returned.
    if (!request.Whole()) {
        reset();
        return -EMSGSIZE;
    }
    return diag.Dump(request.header(), SOCK_DIAG_BY_FAMILY, reset, each);
}

}  // namespace

int ReadDumpPart(const unsigned char* bytes, std::size_t length, uint32_t sequence, bool& interrupted,
                 const std::function<void(const nlmsghdr&)>& each) {
    // The bytes are read as a dump whose replies must be of type SOCK_DIAG_BY_FAMILY.
    return ReadAnswer({bytes, length}, sequence, Answering::kDump, SOCK_DIAG_BY_FAMILY, interrupted, each);
}

int ListeningUnixSockets(std::vector<UnixListener>& sockets, int kernel) {
    unix_diag_req family = {};
    family.sdiag_family = AF_UNIX;
    // udiag_states is a bitmask indexed by TCP state numbers, which unix sockets reuse: TCP_LISTEN
    // is 10, so only bit 10 (0x400) is set and only listeners are asked for.
    family.udiag_states = 1u << TCP_LISTEN;
    family.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    NetlinkMessage request(SOCK_DIAG_BY_FAMILY, 0, &family, sizeof family);
    return DumpOf(
        kernel, request, [&] { sockets.clear(); },
        [&](const nlmsghdr& m) {
            const auto* header = FamilyHeader<unix_diag_msg>(m);
            // Replies of another family, or too short for the header, are skipped.
            if (!header || header->udiag_family != AF_UNIX)
                return;
            const unix_diag_msg& info = *header;
            // uid stays kUnknownUid unless a UNIX_DIAG_UID attribute follows.
            UnixListener entry{info.udiag_ino, kUnknownUid, false, {}};
            Attributes(m, sizeof info, [&](const rtattr& a) {
                if (a.rta_type == UNIX_DIAG_UID)
                    ReadAttribute(a, entry.uid);
                // An abstract name begins with a NUL, which is dropped. A payload of "\0abcd" (5
                // bytes) gives abstract true and the name "abcd" (4 bytes). A path name is kept as
                // its whole payload. The check that the payload is not empty makes name[0]
                // readable.
                if (a.rta_type == UNIX_DIAG_NAME && RTA_PAYLOAD(&a) > 0) {
                    const char* name = static_cast<const char*>(RTA_DATA(&a));
                    const std::size_t size = RTA_PAYLOAD(&a);
                    entry.abstract = name[0] == '\0';
                    entry.name.assign(name + (entry.abstract ? 1 : 0), size - (entry.abstract ? 1 : 0));
                }
            });
            sockets.push_back(std::move(entry));
        });
}

namespace {

void ReadUdp(const nlmsghdr& m, std::vector<UdpSocket>& sockets) {
    const auto* header = FamilyHeader<inet_diag_msg>(m);
    if (!header || header->idiag_family != AF_INET)
        return;
    const inet_diag_msg& info = *header;
    // Without the kernel's figures it counts as large: the bounds err on the side of refusing.
    UdpSocket entry{info.idiag_inode, info.idiag_uid, kUnknownSize, kUnknownSize};
    Attributes(m, sizeof info, [&](const rtattr& a) {
        // mark stays kUnknownMark when the kernel sends no INET_DIAG_MARK.
        if (a.rta_type == INET_DIAG_MARK)
            ReadAttribute(a, entry.mark);
        uint32_t memory[SK_MEMINFO_VARS] = {};
        // The attribute must reach at least the receive-buffer field, which comes after the
        // allocation field.
        if (a.rta_type != INET_DIAG_SKMEMINFO || RTA_PAYLOAD(&a) < sizeof(uint32_t) * (SK_MEMINFO_RCVBUF + 1))
            return;
        // A longer payload is cut to the fields this header knows; a shorter one leaves the rest
        // zero.
        std::memcpy(memory, RTA_DATA(&a), std::min<std::size_t>(sizeof memory, RTA_PAYLOAD(&a)));
        entry.queued = memory[SK_MEMINFO_RMEM_ALLOC];
        entry.receiveBuffer = memory[SK_MEMINFO_RCVBUF];
    });
    sockets.push_back(entry);
}

inet_diag_req_v2 UdpRequest() {
    inet_diag_req_v2 family = {};
    family.sdiag_family = AF_INET;
    family.sdiag_protocol = IPPROTO_UDP;
    // idiag_ext bit n-1 asks for attribute n, so this requests only the memory figures.
    family.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);
    // Every state is asked for, not only bound or connected ones.
    family.idiag_states = ~0u;
    return family;
}

}  // namespace

int UdpSockets(std::vector<UdpSocket>& sockets, int kernel) {
    const inet_diag_req_v2 family = UdpRequest();
    NetlinkMessage request(SOCK_DIAG_BY_FAMILY, 0, &family, sizeof family);
    return DumpOf(
        kernel, request, [&] { sockets.clear(); }, [&](const nlmsghdr& m) { ReadUdp(m, sockets); });
}

int MarkedUdpSockets(uint32_t mark, std::vector<UdpSocket>& sockets, int kernel) {
    // One instruction: a socket whose mark is `mark` jumps to the program's end and is listed, any
    // other jumps past it and is not.
    struct Program {
        inet_diag_bc_op test;
        inet_diag_markcond condition;
    } program = {};
    program.test.code = INET_DIAG_BC_MARK_COND;
    // inet_diag_bc_op is 4 bytes and inet_diag_markcond is 8, so `yes` is 12, which lands exactly
    // on the program's end, and `no` is 16, which lands 4 bytes past it.
    program.test.yes = static_cast<uint8_t>(sizeof program);
    program.test.no = static_cast<uint16_t>(sizeof program + 4);
    program.condition.mark = mark;
    // A full mask makes every bit of the mark count.
    program.condition.mask = ~0u;
    const inet_diag_req_v2 family = UdpRequest();
    NetlinkMessage request(SOCK_DIAG_BY_FAMILY, 0, &family, sizeof family);
    request.Add(INET_DIAG_REQ_BYTECODE, program);
    return DumpOf(
        kernel, request, [&] { sockets.clear(); }, [&](const nlmsghdr& m) { ReadUdp(m, sockets); });
}

int UnixSocketByInode(uint32_t inode, UnixSocket& socket, int kernel) {
    unix_diag_req family = {};
    family.sdiag_family = AF_UNIX;
    family.udiag_ino = inode;
    family.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_UID;
    // With no cookie, the kernel matches on the inode alone.
    family.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
    family.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    NetlinkMessage request(SOCK_DIAG_BY_FAMILY, 0, &family, sizeof family);
    NetlinkSocket diag(NETLINK_SOCK_DIAG, kernel);
    bool found = false;
    const int result = diag.Ask(request.header(), [&](const nlmsghdr& m) {
        const auto* header = FamilyHeader<unix_diag_msg>(m);
        // Only the first matching reply fills `socket`; `found` keeps later ones from overwriting
        // it.
        if (m.nlmsg_type != SOCK_DIAG_BY_FAMILY || !header || header->udiag_family != AF_UNIX || found)
            return;
        const unix_diag_msg& info = *header;
        // peer 0 and hasPeer false stand until a UNIX_DIAG_PEER attribute says otherwise.
        socket = UnixSocket{info.udiag_ino, info.udiag_type, 0, kUnknownUid, false, false, {}};
        Attributes(m, sizeof info, [&](const rtattr& a) {
            if (a.rta_type == UNIX_DIAG_UID)
                ReadAttribute(a, socket.uid);
            if (a.rta_type == UNIX_DIAG_PEER)
                socket.hasPeer = ReadAttribute(a, socket.peer);
            if (a.rta_type == UNIX_DIAG_NAME && RTA_PAYLOAD(&a) > 0) {
                const char* name = static_cast<const char*>(RTA_DATA(&a));
                const std::size_t size = RTA_PAYLOAD(&a);
                socket.abstract = name[0] == '\0';
                socket.name.assign(name + (socket.abstract ? 1 : 0), size - (socket.abstract ? 1 : 0));
            }
        });
        found = true;
    });
    // Ask's own errors, such as -ENOENT for an inode no socket has, pass through as they are.
    if (result < 0)
        return result;
    // An acknowledgement without the socket is no answer of a lookup.
    return found ? 0 : -EBADMSG;
}

}  // namespace netadmin
