#pragma once

#include "platform/netadmin/request.h"

namespace netadmin {

// Sends one reply over the socket pair, with `descriptor` passed along when it is not -1. False when
// the window's end did not take the whole reply.
bool SendReply(int socket, const Reply& reply, int descriptor);

}  // namespace netadmin
