#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/iphelper/iphelper.h"

// The system's ARP table in its own order; empty when it cannot be read.
std::vector<MIB_IPNETROW> GetArpTable(IpHelper& helper = SystemIpHelper());
// Deletes every ARP entry of the dotted IPv4 address, on any adapter, so that the next packet to
// it resolves the hardware address afresh. Answers how many were deleted.
int32_t DeleteArpEntries(const std::string& address, IpHelper& helper = SystemIpHelper());
