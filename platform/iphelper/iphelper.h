#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Answer codes of the adapter and neighbour operations.
inline constexpr uint32_t NO_ERROR = 0;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_OBJECT_ALREADY_EXISTS = 5010;

// One IPv4 address of an adapter: dotted texts and the context that names it for deletion.
struct IP_ADDR_STRING {
    std::string IpAddress;
    std::string IpMask;
    uint32_t Context = 0;
};

struct IP_ADAPTER_INFO {
    std::string AdapterName;
    std::string Description;
    uint32_t Index = 0;
    std::vector<IP_ADDR_STRING> IpAddressList;
};

// Entry types of a neighbour row.
inline constexpr uint32_t MIB_IPNET_TYPE_OTHER = 1;
inline constexpr uint32_t MIB_IPNET_TYPE_INVALID = 2;
inline constexpr uint32_t MIB_IPNET_TYPE_DYNAMIC = 3;
inline constexpr uint32_t MIB_IPNET_TYPE_STATIC = 4;

// One entry of the IPv4 neighbour (ARP) table; Addr in network byte order.
struct MIB_IPNETROW {
    uint32_t Index = 0;
    uint32_t PhysAddrLen = 0;
    uint8_t PhysAddr[8] = {};
    uint32_t Addr = 0;
    uint32_t Type = 0;
};

// The host's IPv4 configuration: adapters with their addresses, extra addresses, and the
// neighbour table. Every failure is an answer code other than NO_ERROR; nothing throws.
class IpHelper {
public:
    virtual ~IpHelper() = default;
    // Every adapter but the loopback, with its IPv4 addresses in the order the system lists them.
    virtual uint32_t GetAdaptersInfo(std::vector<IP_ADAPTER_INFO>& adapters) = 0;
    // Adds address/mask (network byte order) to the adapter, without a route for its network;
    // context names the new address.
    virtual uint32_t AddIPAddress(uint32_t address, uint32_t mask, uint32_t index, uint32_t& context) = 0;
    virtual uint32_t DeleteIPAddress(uint32_t context) = 0;
    virtual uint32_t GetIpNetTable(std::vector<MIB_IPNETROW>& rows) = 0;
    virtual uint32_t DeleteIpNetEntry(const MIB_IPNETROW& row) = 0;
};

// The running system's configuration, over rtnetlink. It acts in the network namespace of the
// calling thread. Contexts are numbered per (adapter, address, prefix) in the order first seen
// and stay the same for the life of the process.
IpHelper& SystemIpHelper();

// The context that SystemIpHelper gives, in the calling thread's namespace, to address/mask on the
// adapter, for an address that another process added.
uint32_t SystemAddressContext(uint32_t address, uint32_t mask, uint32_t index);
