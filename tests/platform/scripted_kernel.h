#pragma once

// A stand-in for the kernel's rtnetlink socket, for the replies a real kernel will not give: its
// datagrams are queued before the request goes out, so that one thread plays both sides, and once
// they are used up the reader meets the end of the stream. Also the messages to script it with.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

class ScriptedKernel final {
public:
    ScriptedKernel() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
            reader_ = pair[0];
            kernel_ = pair[1];
        }
    }
    ~ScriptedKernel() {
        if (reader_ >= 0)
            close(reader_);
        if (kernel_ >= 0)
            close(kernel_);
    }
    ScriptedKernel(const ScriptedKernel&) = delete;
    ScriptedKernel& operator=(const ScriptedKernel&) = delete;

    // One datagram of replies; false when the queue holds no more.
    bool Queue(std::span<const uint8_t> datagram) {
        return send(kernel_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(datagram.size());
    }
    // No replies after those queued: the reader's next wait ends at once.
    void End() { shutdown(kernel_, SHUT_WR); }
    // The reader's end, for RouteNetlink(int), which takes it over.
    int Take() {
        const int taken = reader_;
        reader_ = -1;
        return taken;
    }
    // The requests the reader sent so far.
    std::vector<std::vector<uint8_t>> Requests() {
        std::vector<std::vector<uint8_t>> requests;
        for (;;) {
            std::vector<uint8_t> request(65536);
            const ssize_t got = recv(kernel_, request.data(), request.size(), MSG_DONTWAIT);
            // A reader that closed with replies unread has the first receive fail once, before
            // what it sent.
            if (got < 0 && errno == ECONNRESET)
                continue;
            if (got <= 0)
                return requests;
            request.resize(static_cast<std::size_t>(got));
            requests.push_back(std::move(request));
        }
    }

private:
    int reader_ = -1;
    int kernel_ = -1;
};

// One netlink message as the kernel lays it out: header, family header, attributes.
class KernelMessage final {
public:
    KernelMessage(uint16_t type, uint32_t sequence, uint16_t flags = 0) {
        nlmsghdr header = {};
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        header.nlmsg_seq = sequence;
        Append(&header, sizeof header);
    }
    template <typename T>
    KernelMessage& Family(const T& family) {
        Append(&family, sizeof family);
        Pad();
        return *this;
    }
    KernelMessage& Attribute(uint16_t type, const void* data, std::size_t size) {
        rtattr attribute = {};
        attribute.rta_type = type;
        attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        Append(&attribute, sizeof attribute);
        Append(data, size);
        Pad();
        return *this;
    }
    template <typename T>
    KernelMessage& Attribute(uint16_t type, const T& value) {
        return Attribute(type, &value, sizeof value);
    }
    // The bytes, with the header's length set to all of them; `cut` leaves that many off the end
    // but keeps the length that says they are there.
    std::vector<uint8_t> Bytes(std::size_t cut = 0) const {
        std::vector<uint8_t> bytes = bytes_;
        const auto length = static_cast<uint32_t>(bytes.size());
        std::memcpy(bytes.data(), &length, sizeof length);
        bytes.resize(bytes.size() - std::min(cut, bytes.size()));
        return bytes;
    }

private:
    void Append(const void* data, std::size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    void Pad() { bytes_.resize(NLMSG_ALIGN(bytes_.size())); }

    std::vector<uint8_t> bytes_;
};

// Messages one after another in one datagram.
inline std::vector<uint8_t> Datagram(std::initializer_list<std::vector<uint8_t>> messages) {
    std::vector<uint8_t> all;
    for (const auto& m : messages)
        all.insert(all.end(), m.begin(), m.end());
    return all;
}

// The end of a dump, and an error or acknowledgement (`error` 0) of a request.
inline std::vector<uint8_t> DoneMessage(uint32_t sequence, int error = 0) {
    return KernelMessage(NLMSG_DONE, sequence, NLM_F_MULTI).Family(error).Bytes();
}
inline std::vector<uint8_t> ErrorMessage(uint32_t sequence, int error) {
    nlmsgerr answer = {};
    answer.error = error;
    answer.msg.nlmsg_seq = sequence;
    return KernelMessage(NLMSG_ERROR, sequence).Family(answer).Bytes();
}
