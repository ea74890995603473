#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct nlmsghdr;

// What the kernel's sock_diag says of the sockets of the helper's network namespace, whoever holds
// them: the state that quillbeam-netadmin's per-user bounds are read from, so that every helper of
// every user sees the same and none has to ask another. Each call answers 0 or a negative errno;
// one that fails leaves its list empty.
namespace netadmin {

inline constexpr uint32_t kUnknownUid = 0xFFFFFFFFu;
inline constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;  // a size the kernel did not report
inline constexpr uint32_t kUnknownMark = 0xFFFFFFFFu;  // a mark the kernel did not report

struct UnixListener {
    uint32_t inode;
    uint32_t uid;      // the owner the kernel gave it when it was made; kUnknownUid on a kernel that does not say
    bool abstract;     // a name in the abstract namespace, not a path
    std::string name;  // without the abstract name's leading NUL
};

struct UdpSocket {
    uint32_t inode;
    uint32_t uid;
    uint32_t receiveBuffer;  // as the kernel keeps it: twice what SO_RCVBUF set
    uint32_t queued;         // bytes its receive queue holds
    uint32_t mark = kUnknownMark;  // SO_MARK, which the kernel shows only to a caller with cap_net_admin
};

// One unix socket as the kernel's lookup by inode gives it.
struct UnixSocket {
    uint32_t inode;
    uint32_t type;   // SOCK_STREAM, SOCK_DGRAM, ...
    uint32_t peer;   // the inode of the socket it is connected to; 0 for none or one that has gone
    uint32_t uid;    // kUnknownUid on a kernel that does not say
    bool hasPeer;    // whether the kernel said anything of a peer
    bool abstract;
    std::string name;
};

// Every listening unix stream socket. `kernel`, when not -1, is a socket that stands in for the
// kernel's and is taken over (tests).
int ListeningUnixSockets(std::vector<UnixListener>& sockets, int kernel = -1);
// Every IPv4 UDP socket that has a port. One that has none receives nothing.
int UdpSockets(std::vector<UdpSocket>& sockets, int kernel = -1);
// The IPv4 UDP sockets whose SO_MARK is `mark`, the kernel's own filter choosing them: however
// many sockets others hold, the answer holds only these. Needs cap_net_admin.
int MarkedUdpSockets(uint32_t mark, std::vector<UdpSocket>& sockets, int kernel = -1);
// The one unix socket of the namespace with this inode, with its type, peer, owner and name; 0, or
// -ENOENT when no socket has it now. The kernel looks it up without listing the others.
int UnixSocketByInode(uint32_t inode, UnixSocket& socket, int kernel = -1);

// One datagram of a dump answering the request numbered `sequence`: `each` gets every reply
// message; answers 1 at the dump's end, 0 while more is to come, a negative errno when the kernel
// refused it or sent something that is no dump. `interrupted` is set when the kernel marks the dump
// as changed under it.
int ReadDumpPart(const unsigned char* bytes, std::size_t length, uint32_t sequence, bool& interrupted,
                 const std::function<void(const nlmsghdr&)>& each);

}  // namespace netadmin
