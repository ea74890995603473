/*
 * Implements the socket-handle owner and its IPv4 UDP subclass. GIdComponent keeps one descriptor
 * in handle_ and closes it on destruction or Reset. WaitFor blocks on that descriptor with ppoll
 * against a steady-clock deadline built from a timeval, and throws GIdETimeout or a GIdException
 * carrying errno. GIdDatagram fills handle_ either with a new close-on-exec UDP socket or with an
 * adopted descriptor, which it first checks is an IPv4 datagram socket.
 */
#include "network/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

GIdComponent::~GIdComponent() { Close(); }

GIdComponent::Clock::time_point GIdComponent::DeadlineOf(const timeval& timeout) {
    const auto total = std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
    // The deadline is fixed once from now, so a timeval of {2, 500000} ends the wait 2.5 s after
    // this call.
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(total);
}

timeval GIdComponent::TimeLeft(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return timeval{0, 0};
    const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    // Splits the remaining microseconds back into seconds and microseconds, so 1,250,000 µs gives
    // {1, 250000}.
    return timeval{static_cast<time_t>(micro / 1000000), static_cast<suseconds_t>(micro % 1000000)};
}

void GIdComponent::Reset() {
    Close();
    // Close runs first, so if CreateSocket throws, handle_ is left invalid rather than pointing at
    // the old descriptor.
    handle_ = CreateSocket();
}

void GIdComponent::Close() {
    if (handle_ != kInvalidSocket) {
        shutdown(handle_, SHUT_RDWR);
        close(handle_);
    }
    // handle_ is reset even when nothing was open, so a second Close, or the destructor after a
    // Close, closes nothing.
    handle_ = kInvalidSocket;
}

void GIdComponent::CloseHandleOnly() {
    if (handle_ != kInvalidSocket)
        close(handle_);
    handle_ = kInvalidSocket;
}

void GIdComponent::WaitFor(bool for_write, const timeval& timeout) {
    if (handle_ == kInvalidSocket)
        RaiseError("invalid socket", 0);

    // The caller's time value stays as it is; an interrupted wait goes on with the time left.
    const Clock::time_point deadline = DeadlineOf(timeout);
    pollfd descriptor{handle_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int result;
    for (;;) {
        const timeval left_us = TimeLeft(deadline);
        // ppoll takes a timespec, so microseconds are scaled to nanoseconds: 250000 µs becomes
        // 250000000 ns.
        const timespec left{left_us.tv_sec, left_us.tv_usec * 1000};
        descriptor.revents = 0;
        result = ppoll(&descriptor, 1, &left, nullptr);
        // Only an interrupt retries the wait; any other failure leaves the loop and is raised
        // below with errno.
        if (result >= 0 || errno != EINTR)
            break;
    }
    if (result < 0)
        RaiseSocketError("select failed");
    if (result == 0)
        RaiseByKind(kKindTimeout, "");
    // A descriptor that ppoll reports as invalid is raised as EBADF, which is how select would
    // report it.
    if (descriptor.revents & POLLNVAL) {
        errno = EBADF;
        RaiseSocketError("select failed");
    }
    // A pending socket error counts as ready, as select reports it: the next call then fails with it.
    const short ready = static_cast<short>(descriptor.events | POLLERR | POLLHUP);
    if ((descriptor.revents & ready) == 0)
        RaiseSocketError("select socket is not in set");
}

void GIdComponent::RaiseSocketError(std::string_view text) { throw GIdException(text, SocketLastError(), 0); }

void GIdComponent::RaiseError(std::string_view text, int32_t code) { throw GIdException(text, code, 0); }

void GIdComponent::RaiseByKind(int kind, std::string_view text) {
    switch (kind) {
    case kKindBroadcast: throw GIdEBroadcast("broadcast failed");
    case kKindTimeout: throw GIdETimeout();
    case kKindClosedGracefully: throw GIdEClosedGracefully();
    default: RaiseSocketError(text);
    }
}

// The constructor cannot go through the virtual slot: the derived parts do not exist yet.
GIdDatagram::GIdDatagram() { handle_ = OpenSocket(); }

GIdDatagram::GIdDatagram(int32_t adopted_handle) {
    // A negative handle fails as EBADF without touching any descriptor.
    if (adopted_handle < 0) {
        errno = EBADF;
        RaiseSocketError("Allocating socket failed!");
    }
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    // If SO_DOMAIN cannot be read, the descriptor is not a usable socket, and the errno of that
    // call is kept.
    const bool isSocket = getsockopt(adopted_handle, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0;
    length = sizeof type;
    if (!isSocket || getsockopt(adopted_handle, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || domain != AF_INET ||
        type != SOCK_DGRAM) {
        // A socket of the wrong kind fails with EPROTOTYPE. In either case the descriptor is
        // closed, so the caller no longer owns it once this throws.
        const int error = isSocket ? EPROTOTYPE : errno;
        close(adopted_handle);
        errno = error;
        RaiseSocketError("Allocating socket failed!");
    }
    // A descriptor passed from another process may lack the flag our own sockets carry.
    fcntl(adopted_handle, F_SETFD, fcntl(adopted_handle, F_GETFD) | FD_CLOEXEC);
    handle_ = adopted_handle;
}

GIdDatagram::~GIdDatagram() = default;

int32_t GIdDatagram::CreateSocket() { return OpenSocket(); }

int32_t GIdDatagram::OpenSocket() {
    const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (handle == -1)
        RaiseSocketError("Allocating socket failed!");
    return handle;
}
