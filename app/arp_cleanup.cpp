/*
 * Reads the ARP table through an IpHelper, treating a failed read as an empty table, and deletes
 * the rows of one IPv4 address, counting only deletions reported as succeeded.
 */
#include "app/arp_cleanup.h"

#include <arpa/inet.h>

std::vector<MIB_IPNETROW> GetArpTable(IpHelper& helper) {
    std::vector<MIB_IPNETROW> rows;
    if (helper.GetIpNetTable(rows) != NO_ERROR)
        rows.clear();
    return rows;
}

int32_t DeleteArpEntries(const std::string& address, IpHelper& helper) {
    const uint32_t value = inet_addr(address.c_str());
    int32_t deleted = 0;
    for (const MIB_IPNETROW& row : GetArpTable(helper))
        if (row.Addr == value && helper.DeleteIpNetEntry(row) == NO_ERROR)
            ++deleted;
    return deleted;
}
