#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/iphelper/iphelper.h"
#include "platform/netadmin/extra_address_walk.h"

// The last address of the address's network, and the address n further on in host order. Values
// in network byte order.
using extra_address_walk::AddressPlus;
using extra_address_walk::BroadcastAddress;

// Gives an extra address, from a network no adapter uses, to every adapter whose only network
// another adapter also uses, so that a broadcast reaches cameras behind each of them. Every
// address it added is removed again when it is destroyed.
class PhantomIps final {
public:
    // Orders addresses and masks by their host-order value; the wider of two masks comes first.
    using CompareNet = extra_address_walk::CompareNet;
    using Networks = extra_address_walk::Networks;

    class Adapter {
    public:
        class Interface {
        public:
            void Fill(const IP_ADDR_STRING& record);

            uint32_t address = 0;
            uint32_t mask = 0;
            std::string addressText;
            std::string maskText;
        };

        void Fill(const IP_ADAPTER_INFO& record);

        std::string name;
        std::string description;
        std::map<uint32_t, Interface> interfaces;  // by context
        uint32_t widestMask = 0;
    };

    explicit PhantomIps(IpHelper& helper = SystemIpHelper());
    ~PhantomIps();
    PhantomIps(const PhantomIps&) = delete;
    PhantomIps& operator=(const PhantomIps&) = delete;

    void Update();
    void Refresh();
    void AddPhantoms();
    void Classify(Networks& used, std::map<uint32_t, uint32_t>& single);
    void AddPhantom(Networks& used, uint32_t index);
    uint32_t NextFree(const Networks& used, uint32_t previous) const;
    bool Verify(uint32_t context, uint32_t index, uint32_t candidate);
    void RemoveAll();

    const std::map<uint32_t, Adapter>& Adapters() const { return adapters_; }
    const std::map<uint32_t, uint32_t>& Added() const { return added_; }
    uint32_t WidestMask() const { return widestMask_; }

private:
    IpHelper& helper_;
    const uint32_t first_;
    const uint32_t last_;
    std::map<uint32_t, Adapter> adapters_;  // by adapter index
    std::map<uint32_t, uint32_t> added_;    // context -> added address
    uint32_t widestMask_ = 0;
};
