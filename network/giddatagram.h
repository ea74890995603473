#pragma once

#include "network/gidcomponent.h"

// Makes the handle an IPv4 UDP socket, open from construction on.
class GIdDatagram : public GIdComponent {
public:
    GIdDatagram();
    ~GIdDatagram() override;

    int32_t CreateSocket() override;

private:
    int32_t OpenSocket();
};
