#pragma once

#include <cstdint>
#include <vector>

#include "platform/netadmin/request.h"

namespace netadmin {

// The privileged side: checks each request against what the adapter-address housekeeping can ask
// for, and carries out the ones that pass over rtnetlink. Every address it adds has a finite
// lifetime that Renew extends; the destructor removes them all.
class NetAdminHelper final {
public:
    NetAdminHelper() = default;
    ~NetAdminHelper();
    NetAdminHelper(const NetAdminHelper&) = delete;
    NetAdminHelper& operator=(const NetAdminHelper&) = delete;

    // `descriptor` receives a descriptor to pass back with the reply, or stays -1.
    Reply Handle(const Request& request, int& descriptor);
    void Renew();
    void RemoveAll();

private:
    struct Added {
        int index;
        uint32_t address;
    };

    Reply AddAddress(const Request& request);
    Reply DeleteAddress(const Request& request);
    Reply DeleteArpEntry(const Request& request);
    Reply OpenDiscoverySocket(int& descriptor);

    std::vector<Added> added_;
    uint32_t widestMask_ = 0;  // only ever widens, as the window's own walk does
};

// Greets the window on `socket`, then answers its requests until its end closes or SIGTERM comes,
// renewing the added addresses meanwhile; removes them all before it returns. Answers the exit code.
int Serve(int socket);

}  // namespace netadmin
