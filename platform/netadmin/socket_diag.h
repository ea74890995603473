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
};

inline constexpr uint32_t kUnknownUid = 0xFFFFFFFFu;
inline constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;  // a size the kernel did not report

// Every listening unix stream socket. `kernel`, when not -1, is a socket that stands in for the
// kernel's and is taken over (tests).
int ListeningUnixSockets(std::vector<UnixListener>& sockets, int kernel = -1);
// Every IPv4 UDP socket that has a port. One that has none receives nothing.
int UdpSockets(std::vector<UdpSocket>& sockets, int kernel = -1);

// One datagram of a dump answering the request numbered `sequence`: `each` gets every reply
// message; answers 1 at the dump's end, 0 while more is to come, a negative errno when the kernel
// refused it or sent something that is no dump. `interrupted` is set when the kernel marks the dump
// as changed under it.
int ReadDumpPart(const unsigned char* bytes, std::size_t length, uint32_t sequence, bool& interrupted,
                 const std::function<void(const nlmsghdr&)>& each);

}  // namespace netadmin
