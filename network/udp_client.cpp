/*
 * Sends to the stored peer and receives under the stored time-out; changing the host or port
 * resets the socket before the new peer is stored, while an unchanged value keeps it.
 */
#include "network/udp_client.h"

#include <arpa/inet.h>

#include <cstring>

GIdUDPClient::GIdUDPClient() = default;

GIdUDPClient::~GIdUDPClient() = default;

int32_t GIdUDPClient::SendBuffer(const void* data, int32_t length) {
    return SendTo(Peer(), data, length, timeval{0, 0});
}

int32_t GIdUDPClient::ReceiveFrom(void* buffer, int32_t size, GIdAddress& sender) {
    // The stored time-out applies, so callers of this overload pass none.
    return GIdUDPBase::ReceiveFrom(buffer, size, sender, receiveTimeout_);
}

int32_t GIdUDPClient::Receive(void* buffer, int32_t size) { return GIdUDPBase::Receive(buffer, size, receiveTimeout_); }

void GIdUDPClient::SetHost(const char* dotted) {
    if (dotted == nullptr)
        dotted = "";
    if (Peer().Text() == dotted)
        return;
    Reset();
    sin_addr.s_addr = inet_addr(dotted);
}

void GIdUDPClient::SetHost(const gstring_static& dotted) { SetHost(dotted.c_str()); }

void GIdUDPClient::SetPort(uint16_t port) {
    // sin_port is kept in network byte order, so it is converted before comparing.
    if (ntohs(sin_port) == port)
        return;
    Reset();
    sin_port = htons(port);
}
