/*
 * Sends one fixed-size Reply as a single datagram over the socket pair. A descriptor that is not
 * negative is attached as SCM_RIGHTS ancillary data.
 */
#include "platform/netadmin/reply_channel.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace netadmin {

bool SendReply(int socket, const Reply& reply, int descriptor) {
    iovec part{const_cast<Reply*>(&reply), sizeof reply};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Room for exactly one descriptor; it is attached only when one is given.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // Only the full size counts: a short send, or a failure after EINTR retries, answers false.
    return sent == static_cast<ssize_t>(sizeof reply);
}

}  // namespace netadmin
