#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

struct nlmsghdr;

namespace netadmin {

// quillbeam-netadmin's one way of asking the kernel over netlink, for its route and sock_diag
// requests alike: one request at a time, each numbered, and only the kernel's replies of that
// number count; a dump is read to its NLMSG_DONE; every datagram is read whole, into a buffer of
// exactly its size. Calls answer 0 or the negative errno the kernel (or the socket) gave.
class NetlinkSocket final {
public:
    using Each = std::function<void(const nlmsghdr&)>;

    // A dump the kernel marks interrupted (its table changed while it was read) is asked for this
    // often in all; then it is refused with -EINTR.
    static constexpr int kDumpTries = 4;

    // A socket to the kernel's `protocol` (NETLINK_ROUTE, NETLINK_SOCK_DIAG). `standIn`, when not
    // -1, is a datagram socket that plays the kernel instead (a test's scripted replies); it is
    // taken over.
    NetlinkSocket(int protocol, int standIn);
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    bool Ok() const { return fd_ >= 0; }

    // Sends `request` as a dump and hands `each` every message of type `replyType` in its answer.
    // `restart` forgets what `each` gathered: it is called before every try, and once more when
    // the dump fails, so that a failed one leaves nothing to decide on.
    int Dump(nlmsghdr& request, uint16_t replyType, const std::function<void()>& restart, const Each& each);
    // Sends `request` asking for its acknowledgement and waits for it. Messages of the request's
    // number that come before it (the echo of a change, the answer to a lookup) go to `each`.
    int Ask(nlmsghdr& request, const Each& each = nullptr);

    // Whether a refusal says the kernel has no such request at all: EOPNOTSUPP, or EINVAL from
    // older kernels. Only a caller that can do without the answer tells it from a real failure.
    static bool Unsupported(int error);

private:
    int Send(nlmsghdr& request);
    // The next datagram from the kernel, in `datagram` of exactly its size: its length, or a
    // negative errno.
    long Receive(std::vector<unsigned char>& datagram);
    int DumpOnce(nlmsghdr& request, uint16_t replyType, bool& interrupted, const Each& each);

    int fd_ = -1;
    int openError_ = 0;
    uint32_t sequence_ = 0;
};

// What a datagram is read as: part of a dump, or of the answer to a request that is none.
enum class Answering { kDump, kRequest };

// Reads one datagram of the answer to request number `sequence`. A dump's messages of type
// `replyType` go to `each`, and `interrupted` is set when the kernel marks one; a request's
// messages but its acknowledgement all go to `each`. Answers 1 at the end (NLMSG_DONE of a dump,
// the acknowledgement of a request), 0 while more is to come, or a negative errno: the kernel's
// refusal, or -EBADMSG for what is no answer of its. Lengths are signed, as NLMSG_OK has them:
// a message longer than what is left of the datagram ends it.
int ReadAnswer(std::span<const unsigned char> datagram, uint32_t sequence, Answering answering, uint16_t replyType,
               bool& interrupted, const NetlinkSocket::Each& each);

}  // namespace netadmin
