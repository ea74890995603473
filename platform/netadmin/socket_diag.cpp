#include "platform/netadmin/socket_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/netadmin/netlink_message.h"

namespace netadmin {
namespace {

constexpr std::size_t kReceiveSize = 64 * 1024;
// A dump the kernel marks as changed under it is read again, a few times at most.
constexpr int kDumpAttempts = 3;
// A request's family header with a filter program after it.
constexpr std::size_t kRequestSize = 256;

// One datagram of the answer to a request for a single socket: `each` gets its message; answers 1
// at the kernel's acknowledgement, 0 while it is to come, a negative errno when the kernel refused.
int ReadAnswerPart(const unsigned char* bytes, std::size_t length, uint32_t sequence,
                   const std::function<void(const nlmsghdr&)>& each) {
    if (length > static_cast<std::size_t>(INT32_MAX))
        return -EMSGSIZE;
    int left = static_cast<int>(length);
    for (const nlmsghdr* m = reinterpret_cast<const nlmsghdr*>(bytes); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
        if (m->nlmsg_seq != sequence)
            continue;
        if (m->nlmsg_type == NLMSG_ERROR) {
            const auto* error = FamilyHeader<nlmsgerr>(*m);
            if (!error)
                return -EIO;
            return error->error < 0 ? error->error : 1;
        }
        if (m->nlmsg_type == NLMSG_DONE)
            return -EIO;
        if (m->nlmsg_type == SOCK_DIAG_BY_FAMILY)
            each(*m);
    }
    return 0;
}

class DiagSocket final {
public:
    explicit DiagSocket(int kernel) {
        fd_ = kernel >= 0 ? kernel : ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) {
            error_ = -errno;
            return;
        }
        // The kernel answers at once; a bound keeps any surprise from holding the helper.
        const timeval wait{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~DiagSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    // Sends the request (its family header and attributes, `size` bytes) as a dump and hands every
    // reply to `each`.
    int Dump(const void* family, std::size_t size, bool& interrupted, const std::function<void(const nlmsghdr&)>& each) {
        interrupted = false;
        return Send(family, size, NLM_F_REQUEST | NLM_F_DUMP,
                    [&](const unsigned char* bytes, std::size_t length, uint32_t sequence) {
                        return ReadDumpPart(bytes, length, sequence, interrupted, each);
                    });
    }
    // Sends one request for a single socket and hands its reply to `each`, up to the kernel's
    // acknowledgement.
    int Exact(const void* family, std::size_t size, const std::function<void(const nlmsghdr&)>& each) {
        return Send(family, size, NLM_F_REQUEST | NLM_F_ACK,
                    [&](const unsigned char* bytes, std::size_t length, uint32_t sequence) {
                        return ReadAnswerPart(bytes, length, sequence, each);
                    });
    }

private:
    using PartReader = std::function<int(const unsigned char*, std::size_t, uint32_t)>;

    int Send(const void* family, std::size_t size, uint16_t flags, const PartReader& read) {
        if (fd_ < 0)
            return error_;
        alignas(nlmsghdr) unsigned char request[kRequestSize] = {};
        if (NLMSG_SPACE(size) > sizeof request)
            return -EMSGSIZE;
        auto* header = reinterpret_cast<nlmsghdr*>(request);
        header->nlmsg_len = NLMSG_LENGTH(size);
        header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
        header->nlmsg_flags = flags;
        header->nlmsg_seq = ++sequence_;
        std::memcpy(NLMSG_DATA(header), family, size);
        if (::send(fd_, request, header->nlmsg_len, 0) < 0)
            return -errno;
        std::vector<unsigned char> buffer(kReceiveSize);
        for (;;) {
            sockaddr_nl from = {};
            iovec part{buffer.data(), buffer.size()};
            msghdr message = {};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            const ssize_t got = ::recvmsg(fd_, &message, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return -errno;
            if (got == 0)
                return -EIO;
            if (message.msg_flags & MSG_TRUNC)
                return -EMSGSIZE;
            // Only the kernel's answers count.
            if (from.nl_pid != 0)
                continue;
            const int result = read(buffer.data(), static_cast<std::size_t>(got), sequence_);
            if (result != 0)
                return result < 0 ? result : 0;
        }
    }

    int fd_ = -1;
    int error_ = 0;
    uint32_t sequence_ = 0;
};

// Runs the dump again while the kernel says it changed under it; `reset` empties what a try gathered.
template <typename Reset>
int WholeDump(int kernel, const void* family, std::size_t size, Reset reset,
              const std::function<void(const nlmsghdr&)>& each) {
    DiagSocket diag(kernel);
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        reset();
        bool interrupted = false;
        const int result = diag.Dump(family, size, interrupted, each);
        if (result != 0 || !interrupted)
            return result;
    }
    reset();
    return -EAGAIN;
}

}  // namespace

int ReadDumpPart(const unsigned char* bytes, std::size_t length, uint32_t sequence, bool& interrupted,
                 const std::function<void(const nlmsghdr&)>& each) {
    if (length > static_cast<std::size_t>(INT32_MAX))
        return -EMSGSIZE;
    int left = static_cast<int>(length);
    for (const nlmsghdr* m = reinterpret_cast<const nlmsghdr*>(bytes); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
        if (m->nlmsg_seq != sequence)
            continue;
        if (m->nlmsg_flags & NLM_F_DUMP_INTR)
            interrupted = true;
        if (m->nlmsg_type == NLMSG_DONE) {
            // A dump that failed part-way says so in its end.
            int error = 0;
            if (m->nlmsg_len >= NLMSG_LENGTH(sizeof error))
                std::memcpy(&error, NLMSG_DATA(m), sizeof error);
            return error < 0 ? error : 1;
        }
        if (m->nlmsg_type == NLMSG_ERROR) {
            const auto* error = FamilyHeader<nlmsgerr>(*m);
            if (!error)
                return -EIO;
            return error->error < 0 ? error->error : -EIO;
        }
        if (m->nlmsg_type == SOCK_DIAG_BY_FAMILY)
            each(*m);
    }
    return 0;
}

int ListeningUnixSockets(std::vector<UnixListener>& sockets, int kernel) {
    unix_diag_req request = {};
    request.sdiag_family = AF_UNIX;
    request.udiag_states = 1u << TCP_LISTEN;
    request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    return WholeDump(
        kernel, &request, sizeof request, [&] { sockets.clear(); },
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

namespace {

void ReadUdp(const nlmsghdr& m, std::vector<UdpSocket>& sockets) {
    const auto* header = FamilyHeader<inet_diag_msg>(m);
    if (!header || header->idiag_family != AF_INET)
        return;
    const inet_diag_msg& info = *header;
    // Without the kernel's figures it counts as large: the bounds err on the side of refusing.
    UdpSocket entry{info.idiag_inode, info.idiag_uid, kUnknownSize, kUnknownSize};
    Attributes(m, sizeof info, [&](const rtattr& a) {
        if (a.rta_type == INET_DIAG_MARK)
            ReadAttribute(a, entry.mark);
        uint32_t memory[SK_MEMINFO_VARS] = {};
        if (a.rta_type != INET_DIAG_SKMEMINFO || RTA_PAYLOAD(&a) < sizeof(uint32_t) * (SK_MEMINFO_RCVBUF + 1))
            return;
        std::memcpy(memory, RTA_DATA(&a), std::min<std::size_t>(sizeof memory, RTA_PAYLOAD(&a)));
        entry.queued = memory[SK_MEMINFO_RMEM_ALLOC];
        entry.receiveBuffer = memory[SK_MEMINFO_RCVBUF];
    });
    sockets.push_back(entry);
}

inet_diag_req_v2 UdpRequest() {
    inet_diag_req_v2 request = {};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_UDP;
    request.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);
    request.idiag_states = ~0u;
    return request;
}

}  // namespace

int UdpSockets(std::vector<UdpSocket>& sockets, int kernel) {
    const inet_diag_req_v2 request = UdpRequest();
    return WholeDump(
        kernel, &request, sizeof request, [&] { sockets.clear(); },
        [&](const nlmsghdr& m) { ReadUdp(m, sockets); });
}

int MarkedUdpSockets(uint32_t mark, std::vector<UdpSocket>& sockets, int kernel) {
    // The request, then one instruction: a socket whose mark is `mark` jumps to the program's end
    // and is listed, any other jumps past it and is not.
    struct Filtered {
        inet_diag_req_v2 request;
        nlattr attribute;
        inet_diag_bc_op test;
        inet_diag_markcond condition;
    } filtered = {};
    static_assert(sizeof(Filtered) ==
                  sizeof(inet_diag_req_v2) + NLA_HDRLEN + sizeof(inet_diag_bc_op) + sizeof(inet_diag_markcond));
    filtered.request = UdpRequest();
    filtered.attribute.nla_type = INET_DIAG_REQ_BYTECODE;
    filtered.attribute.nla_len = static_cast<uint16_t>(NLA_HDRLEN + sizeof filtered.test + sizeof filtered.condition);
    filtered.test.code = INET_DIAG_BC_MARK_COND;
    filtered.test.yes = static_cast<uint8_t>(sizeof filtered.test + sizeof filtered.condition);
    filtered.test.no = static_cast<uint16_t>(filtered.test.yes + 4);
    filtered.condition.mark = mark;
    filtered.condition.mask = ~0u;
    return WholeDump(
        kernel, &filtered, sizeof filtered, [&] { sockets.clear(); },
        [&](const nlmsghdr& m) { ReadUdp(m, sockets); });
}

int UnixSocketByInode(uint32_t inode, UnixSocket& socket, int kernel) {
    unix_diag_req request = {};
    request.sdiag_family = AF_UNIX;
    request.udiag_ino = inode;
    request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_UID;
    request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    bool found = false;
    DiagSocket diag(kernel);
    const int result = diag.Exact(&request, sizeof request, [&](const nlmsghdr& m) {
        const auto* header = FamilyHeader<unix_diag_msg>(m);
        if (!header || header->udiag_family != AF_UNIX || found)
            return;
        const unix_diag_msg& info = *header;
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
    if (result < 0)
        return result;
    return found ? 0 : -EIO;
}

}  // namespace netadmin
