#include "network/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

GIdAddress::GIdAddress() : GIdAddress(0) {}

GIdAddress::GIdAddress(uint16_t port) : sockaddr_in() {
    std::memset(static_cast<sockaddr_in*>(this), 0, sizeof(sockaddr_in));
    sin_family = AF_INET;
    sin_addr.s_addr = INADDR_NONE;
    sin_port = htons(port);
}

std::string GIdAddress::Text() const {
    // inet_ntop writes the same dotted form as inet_ntoa, without its shared static buffer.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sin_addr, text, sizeof text);
    return text;
}
