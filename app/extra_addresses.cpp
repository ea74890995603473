/*
 * Reads the adapter table through the IP helper into adapters by index, each with its addresses by
 * context. It hands a plain copy to extra_address_walk, which picks the adapters listed as single,
 * and each of those gets one added address. Update runs Refresh before AddPhantoms. Each added
 * address goes into added_ by context before Verify checks it through a fresh Refresh, and
 * RemoveAll, which the destructor calls, deletes what added_ still lists.
 */
#include "app/extra_addresses.h"

#include <arpa/inet.h>

namespace walk = extra_address_walk;

void PhantomIps::Adapter::Interface::Fill(const IP_ADDR_STRING& record) {
    addressText = record.IpAddress;
    maskText = record.IpMask;
    // inet_addr gives the address in network byte order; a text it cannot parse gives INADDR_NONE.
    address = inet_addr(addressText.c_str());
    mask = inet_addr(maskText.c_str());
}

void PhantomIps::Adapter::Fill(const IP_ADAPTER_INFO& record) {
    name = record.AdapterName;
    description = record.Description;
    for (const IP_ADDR_STRING& address : record.IpAddressList) {
        Interface& entry = interfaces[address.Context];
        entry.Fill(address);
        widestMask = walk::Widen(widestMask, entry.mask);
    }
}

PhantomIps::PhantomIps(IpHelper& helper) : helper_(helper), first_(walk::First()), last_(walk::Last()) {}

PhantomIps::~PhantomIps() { RemoveAll(); }

void PhantomIps::Update() {
    Refresh();
    AddPhantoms();
}

void PhantomIps::Refresh() {
    adapters_.clear();
    std::vector<IP_ADAPTER_INFO> records;
    // On failure adapters_ stays empty; widestMask_ is not cleared here and keeps combining with
    // the masks of earlier refreshes.
    if (helper_.GetAdaptersInfo(records) != NO_ERROR)
        return;
    for (const IP_ADAPTER_INFO& record : records) {
        Adapter& adapter = adapters_[record.Index];
        adapter.Fill(record);
        widestMask_ = walk::Widen(widestMask_, adapter.widestMask);
    }
}

void PhantomIps::AddPhantoms() {
    Networks used;
    std::map<uint32_t, uint32_t> single;
    Classify(used, single);
    for (const auto& entry : single)
        AddPhantom(used, entry.first);
}

void PhantomIps::Classify(Networks& used, std::map<uint32_t, uint32_t>& single) {
    walk::Adapters adapters;
    for (const auto& [index, adapter] : adapters_) {
        walk::Adapter& plain = adapters[index];
        plain.widestMask = adapter.widestMask;
        for (const auto& entry : adapter.interfaces)
            plain.addresses.push_back(entry.second.address);
    }
    walk::Classify(adapters, widestMask_, used, single);
}

void PhantomIps::AddPhantom(Networks& used, uint32_t index) {
    if (used.empty())
        return;
    uint32_t candidate = NextFree(used, first_);
    bool ok = false;
    // A candidate of 0 from NextFree ends the attempts, as do success and walk::kAttempts tries.
    for (int attempt = 0; attempt < walk::kAttempts && candidate != 0 && !ok; ++attempt) {
        uint32_t context = 0;
        if (helper_.AddIPAddress(candidate, walk::ExtraMask(), index, context) == NO_ERROR) {
            added_[context] = candidate;
            ok = Verify(context, index, candidate);
            // An address that cannot be deleted now stays listed for RemoveAll to try again.
            if (!ok && helper_.DeleteIPAddress(context) == NO_ERROR)
                added_.erase(context);
        }
        // On success the new address's network joins used, keeping the next adapter's phantom off
        // it; otherwise the search moves past this candidate.
        if (ok)
            used.insert(candidate & widestMask_);
        else
            candidate = NextFree(used, candidate);
    }
}

uint32_t PhantomIps::NextFree(const Networks& used, uint32_t previous) const {
    return walk::NextFree(used, widestMask_, previous);
}

bool PhantomIps::Verify(uint32_t context, uint32_t index, uint32_t candidate) {
    Refresh();
    const auto adapter = adapters_.find(index);
    if (adapter == adapters_.end())
        return false;
    const auto entry = adapter->second.interfaces.find(context);
    return entry != adapter->second.interfaces.end() && entry->second.address == candidate;
}

void PhantomIps::RemoveAll() {
    auto it = added_.begin();
    // Erasing invalidates the iterator, so the walk starts again from the front; each deletion
    // shrinks the map, so the loop ends, and entries that keep failing stay listed.
    while (it != added_.end()) {
        if (helper_.DeleteIPAddress(it->first) == NO_ERROR) {
            added_.erase(it);
            it = added_.begin();
        } else {
            ++it;
        }
    }
}
