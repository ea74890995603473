#include "platform/netadmin/user_lock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "platform/netadmin/request.h"
#include "platform/netadmin/socket_diag.h"

namespace netadmin {
namespace {

// A holder that went between the bind and the lookup is tried again, a few times at most.
constexpr int kOwnNameAttempts = 3;

socklen_t AbstractName(sockaddr_un& address, const std::string& name) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
    name.copy(address.sun_path + 1, length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

void Close(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

uint32_t InodeOf(int fd) {
    struct stat info = {};
    return ::fstat(fd, &info) == 0 ? static_cast<uint32_t>(info.st_ino) : 0;
}

}  // namespace

UserLock::UserLock(uid_t uid, Kernel kernel)
    : uid_(uid), kernel_(std::move(kernel)), name_(std::string(kProgramName) + "." + std::to_string(uid)) {}

UserLock::~UserLock() {
    Close(own_);
    Close(fallback_);
}

UserLock::Holder UserLock::TakeOwnName() {
    sockaddr_un address;
    const socklen_t size = AbstractName(address, name_);
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        error_ = errno;
        return Holder::kUnknown;
    }
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), size) == 0) {
        own_ = sock;
        return Holder::kThisOne;
    }
    const int bindError = errno;
    ::close(sock);
    if (bindError != EADDRINUSE) {
        error_ = bindError;
        return Holder::kUnknown;
    }
    // A datagram socket connected to the name makes the holder its peer, which the kernel names.
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        error_ = errno;
        return Holder::kUnknown;
    }
    if (::connect(probe, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        const int connectError = errno;
        Close(probe);
        // A helper never connects its own: a holder that takes no peer but its own is someone else's.
        if (connectError == EPERM)
            return Holder::kOther;
        if (connectError == ECONNREFUSED)
            return Holder::kGone;
        error_ = connectError;
        return Holder::kUnknown;
    }
    UnixSocket self{};
    int error = UnixSocketByInode(InodeOf(probe), self, DiagKernel());
    if (error < 0 || !self.hasPeer) {
        Close(probe);
        error_ = error < 0 ? -error : 0;
        return Holder::kUnknown;
    }
    UnixSocket holder{};
    error = self.peer == 0 ? -ENOENT : UnixSocketByInode(self.peer, holder, DiagKernel());
    Close(probe);
    if (error == -ENOENT)
        return Holder::kGone;
    if (error < 0) {
        error_ = -error;
        return Holder::kUnknown;
    }
    // The inode may be another socket's by now.
    if (!holder.abstract || holder.name != name_ || holder.type != SOCK_DGRAM)
        return Holder::kGone;
    if (holder.uid == kUnknownUid) {
        error_ = 0;
        return Holder::kUnknown;
    }
    return holder.uid == uid_ ? Holder::kUser : Holder::kOther;
}

UserLock::State UserLock::TakeMarkedSocket() {
    // A loopback socket connected to itself: it takes no datagram of anyone else's, and sends none.
    fallback_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fallback_ < 0) {
        error_ = errno;
        return State::kUnknown;
    }
    const uint32_t mark = kLockMark;
    sockaddr_in loopback = {};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof loopback;
    int error = 0;
    if (::setsockopt(fallback_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 ||
        ::bind(fallback_, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
        ::getsockname(fallback_, reinterpret_cast<sockaddr*>(&loopback), &size) != 0 ||
        ::connect(fallback_, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0)
        error = errno;
    std::vector<UdpSocket> sockets;
    if (error == 0)
        error = -MarkedUdpSockets(kLockMark, sockets, DiagKernel());
    if (error != 0) {
        Close(fallback_);
        error_ = error;
        return State::kUnknown;
    }
    const uint32_t inode = InodeOf(fallback_);
    // A kernel that did not filter, or did not show the mark, leaves every socket of the user counting.
    const bool another = std::any_of(sockets.begin(), sockets.end(), [&](const UdpSocket& s) {
        return s.inode != inode && s.uid == uid_ && (s.mark == kLockMark || s.mark == kUnknownMark);
    });
    if (another) {
        Close(fallback_);
        return State::kBusy;
    }
    return State::kTaken;
}

UserLock::State UserLock::Take() {
    Holder holder = Holder::kGone;
    for (int attempt = 0; attempt < kOwnNameAttempts && holder == Holder::kGone; ++attempt)
        holder = TakeOwnName();
    switch (holder) {
    case Holder::kThisOne:
        return State::kTaken;
    case Holder::kUser:
        return State::kBusy;
    case Holder::kUnknown:
        return State::kUnknown;
    case Holder::kOther:
    case Holder::kGone:
        break;
    }
    // Each helper under the squat makes its marked socket before it looks for the others', so that
    // of two starting at once neither may serve, never both; and looks for the user's name after,
    // which a helper that took it meanwhile holds without looking for marked sockets.
    if (const State state = TakeMarkedSocket(); state != State::kTaken)
        return state;
    switch (TakeOwnName()) {
    case Holder::kUser:
        Close(fallback_);
        return State::kBusy;
    case Holder::kUnknown:
        Close(fallback_);
        return State::kUnknown;
    default:
        return State::kTaken;
    }
}

UserLock::State UserLock::Recheck() {
    if (!FallenBack())
        return State::kTaken;
    // A name that cannot be looked up now changes nothing for a helper that already serves.
    return TakeOwnName() == Holder::kUser ? State::kBusy : State::kTaken;
}

}  // namespace netadmin
