#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace netadmin {

// A request to the kernel under construction: the header, the family header, then attributes, in a
// buffer of its own. What does not fit is left out and the message is no longer Whole(), so a
// request with a part missing is never sent.
class NetlinkMessage final {
public:
    static constexpr std::size_t kCapacity = 256;

    NetlinkMessage(uint16_t type, uint16_t flags, const void* family, std::size_t familySize) {
        std::memset(bytes_, 0, sizeof bytes_);
        if (NLMSG_SPACE(familySize) > kCapacity) {
            whole_ = false;
            familySize = 0;
        }
        header().nlmsg_type = type;
        header().nlmsg_flags = flags;
        header().nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(familySize));
        if (familySize > 0)
            std::memcpy(NLMSG_DATA(&header()), family, familySize);
    }
    bool Add(uint16_t type, const void* data, std::size_t size) {
        const std::size_t at = NLMSG_ALIGN(header().nlmsg_len);
        if (size > kCapacity || at + RTA_SPACE(size) > kCapacity) {
            whole_ = false;
            return false;
        }
        rtattr* attribute = reinterpret_cast<rtattr*>(bytes_ + at);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(attribute), data, size);
        header().nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(attribute->rta_len));
        return true;
    }
    template <typename T>
    bool Add(uint16_t type, const T& value) {
        return Add(type, &value, sizeof value);
    }
    bool Whole() const { return whole_; }
    nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(bytes_); }

private:
    alignas(nlmsghdr) unsigned char bytes_[kCapacity];
    bool whole_ = true;
};

// Reading what the kernel sends. The lengths are signed, as RTA_OK expects: a last attribute longer
// than what is left ends the walk instead of wrapping the count.

// Calls `each` with every attribute of a message whose family header is `headerSize` long.
template <typename Each>
void Attributes(const nlmsghdr& message, std::size_t headerSize, Each each) {
    const std::size_t offset = NLMSG_SPACE(headerSize);
    if (message.nlmsg_len < offset)
        return;
    const rtattr* attribute =
        reinterpret_cast<const rtattr*>(reinterpret_cast<const unsigned char*>(&message) + offset);
    int length = static_cast<int>(message.nlmsg_len - offset);
    for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
        each(*attribute);
}

// The attributes nested in one, as RTA_MULTIPATH's hops carry theirs.
template <typename Each>
void Nested(const rtattr* attribute, int length, Each each) {
    for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
        each(*attribute);
}

template <typename T>
bool ReadAttribute(const rtattr& attribute, T& value) {
    if (RTA_PAYLOAD(&attribute) < sizeof value)
        return false;
    std::memcpy(&value, RTA_DATA(&attribute), sizeof value);
    return true;
}

// The family header of a message, when the message holds one.
template <typename T>
const T* FamilyHeader(const nlmsghdr& message) {
    if (message.nlmsg_len < NLMSG_LENGTH(sizeof(T)))
        return nullptr;
    return static_cast<const T*>(NLMSG_DATA(&message));
}

}  // namespace netadmin
