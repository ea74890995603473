#include "app/extra_addresses.h"

#include <arpa/inet.h>

namespace {

constexpr int kAttemptsPerAdapter = 32;
constexpr int kSearchRounds = 32768;
constexpr const char* kPhantomMask = "255.255.255.0";

uint32_t Host(uint32_t value) { return ntohl(value); }

uint32_t FourthOctet(uint32_t address) { return Host(address) & 0xFFu; }

uint32_t Wider(uint32_t a, uint32_t b) { return PhantomIps::CompareNet()(a, b) ? a : b; }

}  // namespace

uint32_t BroadcastAddress(uint32_t address, uint32_t mask) { return (address & mask) | ~mask; }

uint32_t AddressPlus(uint32_t address, uint32_t n) { return htonl(Host(address) + n); }

bool PhantomIps::CompareNet::operator()(uint32_t a, uint32_t b) const { return Host(a) < Host(b); }

void PhantomIps::Adapter::Interface::Fill(const IP_ADDR_STRING& record) {
    addressText = record.IpAddress;
    maskText = record.IpMask;
    address = inet_addr(addressText.c_str());
    mask = inet_addr(maskText.c_str());
}

void PhantomIps::Adapter::Fill(const IP_ADAPTER_INFO& record) {
    name = record.AdapterName;
    description = record.Description;
    for (const IP_ADDR_STRING& address : record.IpAddressList) {
        Interface& entry = interfaces[address.Context];
        entry.Fill(address);
        if (entry.mask != 0)
            widestMask = widestMask == 0 ? entry.mask : Wider(widestMask, entry.mask);
    }
}

PhantomIps::PhantomIps(IpHelper& helper)
    : helper_(helper), first_(inet_addr("1.1.1.3")), last_(inet_addr("223.255.255.254")) {}

PhantomIps::~PhantomIps() { RemoveAll(); }

void PhantomIps::Update() {
    Refresh();
    AddPhantoms();
}

void PhantomIps::Refresh() {
    adapters_.clear();
    std::vector<IP_ADAPTER_INFO> records;
    if (helper_.GetAdaptersInfo(records) != NO_ERROR)
        return;
    for (const IP_ADAPTER_INFO& record : records) {
        Adapter& adapter = adapters_[record.Index];
        adapter.Fill(record);
        if (adapter.widestMask != 0)
            widestMask_ = widestMask_ == 0 ? adapter.widestMask : Wider(widestMask_, adapter.widestMask);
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
    const uint32_t w = widestMask_;
    if (w == 0)
        return;
    for (const auto& [index, adapter] : adapters_) {
        const uint32_t m = adapter.widestMask;
        if (m == 0)
            continue;
        uint32_t first = 0;
        uint32_t net = 0;
        bool several = false;
        for (const auto& entry : adapter.interfaces) {
            const uint32_t a = entry.second.address;
            if (first == 0)
                first = net = a & m;
            used.insert(first & w);
            if (first != 0) {
                net = a & m;
                if (net != 0) {
                    used.insert(net & w);
                    if (net != first)
                        several = true;
                }
            }
        }
        if (!several)
            single[index] = net;
    }
    // Only adapters whose one network another adapter also has need a network of their own.
    for (auto it = single.begin(); it != single.end();) {
        bool shared = false;
        for (const auto& [index, adapter] : adapters_) {
            if (index == it->first)
                continue;
            for (const auto& entry : adapter.interfaces)
                shared = shared || (entry.second.address & w) == (it->second & w);
        }
        it = shared ? std::next(it) : single.erase(it);
    }
}

void PhantomIps::AddPhantom(Networks& used, uint32_t index) {
    if (used.empty())
        return;
    uint32_t candidate = NextFree(used, first_);
    bool ok = false;
    for (int attempt = 0; attempt < kAttemptsPerAdapter && candidate != 0 && !ok; ++attempt) {
        uint32_t context = 0;
        if (helper_.AddIPAddress(candidate, inet_addr(kPhantomMask), index, context) == NO_ERROR) {
            added_[context] = candidate;
            ok = Verify(context, index, candidate);
            // An address that cannot be deleted now stays listed for RemoveAll to try again.
            if (!ok && helper_.DeleteIPAddress(context) == NO_ERROR)
                added_.erase(context);
        }
        if (ok)
            used.insert(candidate & widestMask_);
        else
            candidate = NextFree(used, candidate);
    }
}

bool PhantomIps::IsUsed(const Networks& used, uint32_t address) const {
    const uint32_t net = address & widestMask_;
    const auto it = used.lower_bound(net);
    return it != used.end() && (*it & widestMask_) == net;
}

uint32_t PhantomIps::NextFree(const Networks& used, uint32_t previous) const {
    uint32_t candidate;
    if (Host(previous) < Host(first_))
        candidate = AddressPlus(first_, 1);
    else if (Host(previous) < Host(last_))
        candidate = AddressPlus(previous, 1);
    else
        return 0;

    uint32_t result = 0;
    for (int round = 0; round < kSearchRounds && result == 0 && Host(candidate) < Host(last_); ++round) {
        // Every used network the candidate falls in moves it on to the next network, whatever
        // order the used networks are met in.
        for (std::size_t jumps = 0; jumps <= used.size() && IsUsed(used, candidate); ++jumps)
            candidate = AddressPlus(BroadcastAddress(candidate, widestMask_), 1);
        while ((Host(candidate) < Host(last_) && FourthOctet(candidate) <= 2) || FourthOctet(candidate) == 255)
            candidate = AddressPlus(candidate, 1);
        if (Host(candidate) < Host(last_) && !IsUsed(used, candidate))
            result = candidate;
    }
    return result;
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
    while (it != added_.end()) {
        if (helper_.DeleteIPAddress(it->first) == NO_ERROR) {
            added_.erase(it);
            it = added_.begin();
        } else {
            ++it;
        }
    }
}
