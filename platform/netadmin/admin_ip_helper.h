#pragma once

#include <cstdint>
#include <map>

#include "platform/iphelper/iphelper.h"
#include "platform/netadmin/client.h"

// The host's configuration as the window sees it: adapters and ARP rows are read in-process, and
// the changes, which need the right, go through quillbeam-netadmin.
class NetAdminIpHelper final : public IpHelper {
public:
    explicit NetAdminIpHelper(NetAdminClient& client, IpHelper& reader = SystemIpHelper());

    uint32_t GetAdaptersInfo(std::vector<IP_ADAPTER_INFO>& adapters) override;
    uint32_t AddIPAddress(uint32_t address, uint32_t mask, uint32_t index, uint32_t& context) override;
    uint32_t DeleteIPAddress(uint32_t context) override;
    uint32_t GetIpNetTable(std::vector<MIB_IPNETROW>& rows) override;
    uint32_t DeleteIpNetEntry(const MIB_IPNETROW& row) override;

private:
    struct Added {
        uint32_t address;
        uint32_t mask;
        uint32_t index;
    };

    NetAdminClient& client_;
    IpHelper& reader_;
    std::map<uint32_t, Added> added_;  // by context
};
