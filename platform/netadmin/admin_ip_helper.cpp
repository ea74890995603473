/*
 * Reads of adapters and ARP rows go straight to the in-process reader, while address and ARP
 * changes go through the client to the helper. AddIPAddress records each address it adds under the
 * context the system reader gives it. DeleteIPAddress therefore deletes only addresses this object
 * added.
 */
#include "platform/netadmin/admin_ip_helper.h"

NetAdminIpHelper::NetAdminIpHelper(NetAdminClient& client, IpHelper& reader) : client_(client), reader_(reader) {}

uint32_t NetAdminIpHelper::GetAdaptersInfo(std::vector<IP_ADAPTER_INFO>& adapters) {
    return reader_.GetAdaptersInfo(adapters);
}

uint32_t NetAdminIpHelper::AddIPAddress(uint32_t address, uint32_t mask, uint32_t index, uint32_t& context) {
    const uint32_t answer = client_.AddAddress(address, mask, index);
    if (answer != NO_ERROR)
        return answer;
    // The context the in-process reader will list the new address under.
    context = SystemAddressContext(address, mask, index);
    // Recorded only after the helper succeeds, because the helper needs address, mask and index to
    // delete, and a context alone tells it nothing.
    added_[context] = {address, mask, index};
    return NO_ERROR;
}

uint32_t NetAdminIpHelper::DeleteIPAddress(uint32_t context) {
    const auto it = added_.find(context);
    if (it == added_.end())
        return ERROR_NOT_FOUND;
    const uint32_t answer = client_.DeleteAddress(it->second.address, it->second.mask, it->second.index);
    // On failure the entry stays, so a later call can try again.
    if (answer == NO_ERROR)
        added_.erase(it);
    return answer;
}

uint32_t NetAdminIpHelper::GetIpNetTable(std::vector<MIB_IPNETROW>& rows) { return reader_.GetIpNetTable(rows); }

uint32_t NetAdminIpHelper::DeleteIpNetEntry(const MIB_IPNETROW& row) {
    return client_.DeleteArpEntry(row.Addr, row.Index);
}
