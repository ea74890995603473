#include "network/giddatagram.h"

#include <netinet/in.h>
#include <sys/socket.h>

// The constructor cannot go through the virtual slot: the derived parts do not exist yet.
GIdDatagram::GIdDatagram() { handle_ = OpenSocket(); }

GIdDatagram::~GIdDatagram() = default;

int32_t GIdDatagram::CreateSocket() { return OpenSocket(); }

int32_t GIdDatagram::OpenSocket() {
    const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (handle == -1)
        RaiseSocketError("Allocating socket failed!");
    return handle;
}
