/*
 * Talks to the kernel over one netlink socket, one numbered request at a time. Send stamps each
 * request with the next sequence number. Ask and DumpOnce then loop on Receive, which sizes a
 * buffer to each datagram by peeking, and pass every datagram to ReadAnswer. ReadAnswer picks out
 * the messages that bear that number and says whether the answer has ended. Dump wraps DumpOnce in
 * retries while the kernel flags the dump as interrupted, calling the caller's restart before each
 * try and again on failure. A failure to open is kept in openError_ and reported by every Send.
 */
#include "platform/netadmin/netlink_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netadmin {
namespace {

// Larger than any datagram the kernel sends; one past it is dropped and refused.
constexpr long kLongestDatagram = 4 * 1024 * 1024;
// Signed, so that comparisons with the bytes left in ReadAnswer never wrap below zero.
constexpr long kHeaderSize = static_cast<long>(sizeof(nlmsghdr));
// The kernel answers at once: a bound keeps any surprise from holding the helper.
constexpr timeval kLongestWait{2, 0};

// Rounds up to the netlink alignment of 4: a length of 21 steps 24 bytes, and 24 stays 24.
long Aligned(long length) { return (length + NLMSG_ALIGNTO - 1) & ~static_cast<long>(NLMSG_ALIGNTO - 1); }

// The error a message of type NLMSG_ERROR or NLMSG_DONE carries: 0, or a negative errno.
int CarriedError(const nlmsghdr& message) {
    int error = 0;
    // A message too short to hold the error field: an NLMSG_ERROR that short is malformed, while
    // an NLMSG_DONE without one just ends the dump with success.
    if (message.nlmsg_len < NLMSG_LENGTH(sizeof error))
        return message.nlmsg_type == NLMSG_ERROR ? -EBADMSG : 0;
    // Copied rather than cast, so the payload's alignment does not matter.
    std::memcpy(&error, NLMSG_DATA(&message), sizeof error);
    // The kernel gives negative errnos; anything else is no answer of its.
    return error > 0 || error < -4095 ? -EBADMSG : error;
}

}  // namespace

NetlinkSocket::NetlinkSocket(int protocol, int standIn) {
    // A given descriptor is taken as it is: no extended acks, timeout or bind are set on it, and
    // the destructor closes it.
    if (standIn >= 0) {
        fd_ = standIn;
        return;
    }
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd_ < 0) {
        // Kept so that every later Send reports this error instead of acting on a dead descriptor.
        openError_ = -errno;
        return;
    }
    // Extended acks and the receive timeout are set best-effort, and failures are ignored; when
    // the timeout does apply, a silent kernel makes Receive answer -EAGAIN after two seconds.
    const int on = 1;
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kLongestWait, sizeof kLongestWait);
    // An nl_pid of 0 lets the kernel choose this socket's port id.
    sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        openError_ = -errno;
        ::close(fd_);
        fd_ = -1;
    }
}

NetlinkSocket::~NetlinkSocket() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool NetlinkSocket::Unsupported(int error) { return error == -EOPNOTSUPP || error == -EINVAL; }

int NetlinkSocket::Send(nlmsghdr& request) {
    if (fd_ < 0)
        return openError_;
    // Pre-increment, so the first request is number 1; ReadAnswer compares every reply against
    // this same sequence_.
    request.nlmsg_seq = ++sequence_;
    for (;;) {
        const ssize_t sent = ::send(fd_, &request, request.nlmsg_len, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(request.nlmsg_len))
            return 0;
        if (sent < 0 && errno == EINTR)
            continue;
        // A short send sets no errno, so it is reported as -EIO.
        return sent < 0 ? -errno : -EIO;
    }
}

long NetlinkSocket::Receive(std::vector<unsigned char>& datagram) {
    for (;;) {
        // Its length first, so that the buffer is the datagram's own size, however long it is.
        const ssize_t size = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size < 0 && errno == EINTR)
            continue;
        if (size < 0)
            return -errno;
        // The end of a stand-in's replies; the kernel's socket never gives an empty datagram.
        if (size == 0)
            return -ENODATA;
        // Too large: a zero-length read with MSG_TRUNC takes it off the queue, so the next call
        // does not peek at it again.
        if (size > kLongestDatagram) {
            (void)::recv(fd_, nullptr, 0, MSG_TRUNC);
            return -EMSGSIZE;
        }
        datagram = std::vector<unsigned char>(static_cast<std::size_t>(size));
        sockaddr_nl from = {};
        iovec part{datagram.data(), datagram.size()};
        msghdr message = {};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // EINTR here goes back to the peek, since the datagram is still queued.
        const ssize_t got = ::recvmsg(fd_, &message, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -errno;
        // A datagram larger than the one peeked is refused rather than read in part.
        if (message.msg_flags & MSG_TRUNC)
            return -EMSGSIZE;
        if (got == 0)
            return -ENODATA;
        // Only the kernel's answers count.
        if (from.nl_pid != 0)
            continue;
        datagram.resize(static_cast<std::size_t>(got));
        return static_cast<long>(got);
    }
}

int NetlinkSocket::Dump(nlmsghdr& request, uint16_t replyType, const std::function<void()>& restart,
                        const Each& each) {
    int error = 0;
    // Starts true so that the loop runs at least once. With four tries, a table that changes
    // during all four reads ends still interrupted, which gives -EINTR.
    bool interrupted = true;
    for (int tries = 0; tries < kDumpTries && interrupted; ++tries) {
        restart();
        interrupted = false;
        error = DumpOnce(request, replyType, interrupted, each);
        // A hard error stops the retries at once; only an interruption earns another try.
        if (error != 0)
            break;
    }
    if (error == 0 && interrupted)
        error = -EINTR;
    // What an interrupted dump gave may be half of two tables: nobody decides on it.
    if (error != 0)
        restart();
    return error;
}

int NetlinkSocket::DumpOnce(nlmsghdr& request, uint16_t replyType, bool& interrupted, const Each& each) {
    // ORed in, so a request reused across tries keeps the flags; each try still gets a fresh
    // sequence number from Send.
    request.nlmsg_flags |= NLM_F_REQUEST | NLM_F_DUMP;
    if (const int error = Send(request); error < 0)
        return error;
    std::vector<unsigned char> datagram;
    for (;;) {
        // A dump spans many datagrams, so this loops until ReadAnswer sees the end; a receive
        // timeout or error ends it with that error.
        const long got = Receive(datagram);
        if (got < 0)
            return static_cast<int>(got);
        const int read = ReadAnswer(datagram, sequence_, Answering::kDump, replyType, interrupted, each);
        if (read != 0)
            return read < 0 ? read : 0;
    }
}

int NetlinkSocket::Ask(nlmsghdr& request, const Each& each) {
    request.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    if (const int error = Send(request); error < 0)
        return error;
    std::vector<unsigned char> datagram;
    // Ask never reads dump flags; this only gives ReadAnswer somewhere to write.
    bool interrupted = false;
    for (;;) {
        const long got = Receive(datagram);
        if (got < 0)
            return static_cast<int>(got);
        const int read = ReadAnswer(datagram, sequence_, Answering::kRequest, 0, interrupted, each);
        if (read != 0)
            return read < 0 ? read : 0;
    }
}

int ReadAnswer(std::span<const unsigned char> datagram, uint32_t sequence, Answering answering, uint16_t replyType,
               bool& interrupted, const NetlinkSocket::Each& each) {
    if (datagram.size() > static_cast<std::size_t>(kLongestDatagram))
        return -EMSGSIZE;
    const unsigned char* at = datagram.data();
    long left = static_cast<long>(datagram.size());
    // Walks the messages packed in one datagram. A length below a header, or one past the
    // datagram's end, stops the walk with 0, as if more were to come.
    while (left >= kHeaderSize) {
        const nlmsghdr& m = *reinterpret_cast<const nlmsghdr*>(at);
        const long length = static_cast<long>(m.nlmsg_len);
        if (length < kHeaderSize || length > left)
            return 0;
        // Messages with other numbers, such as late replies to an earlier request that timed out,
        // are stepped over.
        if (m.nlmsg_seq == sequence) {
            if (m.nlmsg_type == NLMSG_ERROR) {
                // An NLMSG_ERROR carrying 0 is the acknowledgement, which ends a request with 1; a
                // negative error ends either kind of answer.
                const int error = CarriedError(m);
                // A dump is answered with its messages, never acknowledged.
                return error < 0 ? error : answering == Answering::kDump ? -EBADMSG : 1;
            }
            if (answering == Answering::kDump) {
                if (m.nlmsg_flags & NLM_F_DUMP_INTR)
                    interrupted = true;
                if (m.nlmsg_type == NLMSG_DONE) {
                    // A dump that failed part-way says so in its end.
                    const int error = CarriedError(m);
                    return error < 0 ? error : 1;
                }
                // In a dump, messages of other types are skipped, and so is every message when
                // `each` is empty.
                if (m.nlmsg_type == replyType && each)
                    each(m);
            } else if (each) {
                each(m);
            }
        }
        // The padding of the final message may reach past the datagram's end; a step to or beyond
        // the end ends this datagram.
        const long step = Aligned(length);
        if (step >= left)
            return 0;
        at += step;
        left -= step;
    }
    return 0;
}

}  // namespace netadmin
