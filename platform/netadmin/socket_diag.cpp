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
    if (!request.Whole()) {
        reset();
        return -EMSGSIZE;
    }
    return diag.Dump(request.header(), SOCK_DIAG_BY_FAMILY, reset, each);
}

}  // namespace

int ReadDumpPart(const unsigned char* bytes, std::size_t length, uint32_t sequence, bool& interrupted,
                 const std::function<void(const nlmsghdr&)>& each) {
    return ReadAnswer({bytes, length}, sequence, Answering::kDump, SOCK_DIAG_BY_FAMILY, interrupted, each);
}

int ListeningUnixSockets(std::vector<UnixListener>& sockets, int kernel) {
    unix_diag_req family = {};
    family.sdiag_family = AF_UNIX;
    family.udiag_states = 1u << TCP_LISTEN;
    family.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    NetlinkMessage request(SOCK_DIAG_BY_FAMILY, 0, &family, sizeof family);
    return DumpOf(
        kernel, request, [&] { sockets.clear(); },
        [&](const nlmsghdr& m) {
            const auto* header = FamilyHeader<unix_diag_msg>(m);
            if (!header || header->udiag_family != AF_UNIX)
                return;
            const unix_diag_msg& info = *header;
            UnixListener entry{info.udiag_ino, kUnknownUid, false, {}};
            Attributes(m, sizeof info, [&](const rtattr& a) {
                if (a.rta_type == UNIX_DIAG_UID)
                    ReadAttribute(a, entry.uid);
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

int UdpSockets(std::vector<UdpSocket>& sockets, int kernel) {
    inet_diag_req_v2 family = {};
    family.sdiag_family = AF_INET;
    family.sdiag_protocol = IPPROTO_UDP;
    family.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);
    family.idiag_states = ~0u;
    NetlinkMessage request(SOCK_DIAG_BY_FAMILY, 0, &family, sizeof family);
    return DumpOf(
        kernel, request, [&] { sockets.clear(); },
        [&](const nlmsghdr& m) {
            const auto* header = FamilyHeader<inet_diag_msg>(m);
            if (!header || header->idiag_family != AF_INET)
                return;
            const inet_diag_msg& info = *header;
            // Without the kernel's figures it counts as large: the bounds err on the side of refusing.
            UdpSocket entry{info.idiag_inode, info.idiag_uid, kUnknownSize, kUnknownSize};
            Attributes(m, sizeof info, [&](const rtattr& a) {
                uint32_t memory[SK_MEMINFO_VARS] = {};
                if (a.rta_type != INET_DIAG_SKMEMINFO || RTA_PAYLOAD(&a) < sizeof(uint32_t) * (SK_MEMINFO_RCVBUF + 1))
                    return;
                std::memcpy(memory, RTA_DATA(&a), std::min<std::size_t>(sizeof memory, RTA_PAYLOAD(&a)));
                entry.queued = memory[SK_MEMINFO_RMEM_ALLOC];
                entry.receiveBuffer = memory[SK_MEMINFO_RCVBUF];
            });
            sockets.push_back(entry);
        });
}

}  // namespace netadmin
